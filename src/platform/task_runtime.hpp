#pragma once
// The async runtime of the command table: task commands run on worker threads so the
// thread that delivers requests is never held by them. Tasks may block for minutes (a
// sign-in waits for the browser), so the pool grows with demand up to a bound and
// queues beyond it instead of letting one long task starve the rest.
#include <cstddef>
#include <functional>

namespace norva::platform {

void spawn_task(std::function<void()> task);

// Number of worker threads alive now (for diagnostics and tests).
std::size_t task_worker_count();

}  // namespace norva::platform
