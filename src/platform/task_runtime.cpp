#include "platform/task_runtime.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace norva::platform {
namespace {

class Pool {
 public:
  void spawn(std::move_only_function<void()> task) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(task));
    // A woken worker counts as idle until it has taken its task, so each idle worker
    // stands for one queued task at most: a task beyond them gets a new worker while the
    // bound allows, or else the first worker that ends its task.
    if (queue_.size() > idle_ && workers_ < kMaxTaskWorkers) {
      start_worker();
    } else {
      ready_.notify_one();
    }
  }
  std::size_t workers() {
    std::lock_guard lock(mutex_);
    return workers_;
  }
  std::size_t idle() {
    std::lock_guard lock(mutex_);
    return idle_;
  }

 private:
  // Called with the mutex held.
  void start_worker() {
    ++workers_;
    try {
      std::thread([this] { work(); }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the task stays queued for the next worker that is free.
      --workers_;
      ready_.notify_one();
    }
  }

  // Workers stay for the next tasks; there are never more than the bound.
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (queue_.empty()) {
        ++idle_;
        ready_.wait(lock, [this] { return !queue_.empty(); });
        --idle_;
      }
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // the task's captures go before the lock is taken again
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::move_only_function<void()>> queue_;
  std::size_t workers_ = 0;
  std::size_t idle_ = 0;
};

// Never destroyed: detached workers may still be running while the process exits.
Pool& pool() {
  static Pool* p = new Pool();
  return *p;
}

}  // namespace

void spawn_task(std::move_only_function<void()> task) { pool().spawn(std::move(task)); }
std::size_t task_worker_count() { return pool().workers(); }
std::size_t task_idle_worker_count() { return pool().idle(); }

}  // namespace norva::platform
