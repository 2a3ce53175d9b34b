#pragma once
// The async runtime of the command table: task commands run on worker threads so the
// thread that delivers requests is never held by them. The pool has at most
// kMaxTaskWorkers threads; a task beyond them waits in the queue for the first free one.
//
// So that a queued task can never wait behind tasks that wait for it, no task holds a
// worker while it waits for another task: a command that needs the connector permit is
// parked on the permit without a thread and comes back to the pool once it holds it
// (connectors::acquire_connector_permit_then). Only permit holders, two at most, block
// for long (on their provider or sidecar, or on a Codex lock that the other holder, which
// runs on a worker of its own, has taken); every other task ends without waiting.
#include <cstddef>
#include <functional>

namespace norva::platform {

inline constexpr std::size_t kMaxTaskWorkers = 16;

void spawn_task(std::move_only_function<void()> task);

// Number of worker threads alive now (for diagnostics and tests).
std::size_t task_worker_count();
// Number of those waiting for a task (for tests).
std::size_t task_idle_worker_count();

}  // namespace norva::platform
