// The task pool: a task starts at once while the pool has a worker for it, never waits
// behind a busy one beside an idle one, and the pool never grows beyond its bound.
#include "platform/task_runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace norva {
namespace {

using namespace std::chrono_literals;

// Tasks that report their start and then block until the test lets them go, as a turn
// blocks on its provider.
class BlockingTasks {
 public:
  ~BlockingTasks() {
    release();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return finished_ == spawned_; });
  }

  void spawn() {
    {
      std::lock_guard lock(mutex_);
      ++spawned_;
    }
    platform::spawn_task([this] {
      std::unique_lock lock(mutex_);
      ++started_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
      ++finished_;
      changed_.notify_all();
    });
  }

  // Whether `count` tasks have started within a bound far above any scheduling delay.
  bool started(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return started_ >= count; });
  }

  std::size_t started_now() {
    std::lock_guard lock(mutex_);
    return started_;
  }

  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t spawned_ = 0;
  std::size_t started_ = 0;
  std::size_t finished_ = 0;
  bool released_ = false;
};

// Waits until at least one worker waits for work: the state after a first task ended.
bool some_worker_idle() {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (platform::task_idle_worker_count() == 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(TaskRuntime, TwoTasksSpawnedAtOnceBesideOneIdleWorkerBothStart) {
  {
    BlockingTasks warm;
    warm.spawn();
    ASSERT_TRUE(warm.started(1));
  }
  ASSERT_TRUE(some_worker_idle());

  BlockingTasks tasks;
  tasks.spawn();
  tasks.spawn();
  EXPECT_TRUE(tasks.started(2)) << "the second task waited for the first to end";
}

// More blocked tasks than the pool has workers: the threads stay at the bound, and each
// queued task starts on the first worker that ends its own.
TEST(TaskRuntime, TasksBeyondTheBoundWaitForAFreeWorkerAndAllRun) {
  constexpr std::size_t kTasks = 5 * platform::kMaxTaskWorkers;
  {
    BlockingTasks tasks;
    for (std::size_t i = 0; i < kTasks; ++i) tasks.spawn();
    EXPECT_TRUE(tasks.started(platform::kMaxTaskWorkers));
    EXPECT_EQ(platform::task_worker_count(), platform::kMaxTaskWorkers);
    EXPECT_EQ(tasks.started_now(), platform::kMaxTaskWorkers) << "a task started beyond the bound";
    tasks.release();
    EXPECT_TRUE(tasks.started(kTasks));
  }  // every task has finished here
  EXPECT_LE(platform::task_worker_count(), platform::kMaxTaskWorkers);
}

}  // namespace
}  // namespace norva
