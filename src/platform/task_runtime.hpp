#pragma once
// The async runtime of the command table: task commands run on worker threads so the
// thread that delivers requests is never held by them. Tasks may block for minutes (a
// sign-in waits for the browser, a turn for its provider), so a task never waits for
// another to finish: it starts at once on an idle worker or on a new one. Finished
// workers stay for the next tasks, up to a bound.
#include <cstddef>
#include <functional>

namespace norva::platform {

void spawn_task(std::function<void()> task);

// Number of worker threads alive now (for diagnostics and tests).
std::size_t task_worker_count();
// Number of those waiting for a task (for tests).
std::size_t task_idle_worker_count();

}  // namespace norva::platform
