#pragma once
// The connector semaphore: two permits, never closed. A connector or sidecar command
// waits for both, so connector commands run one at a time and never beside a customer
// turn; a customer-turn command tries for one and never waits.
//
// Fairness: waiters for both permits are served first come, first served, and a
// single-permit try fails while any of them is queued, so a stream of customer turns
// cannot starve a waiting connector command.
//
// A task of the task pool never waits for the permits on its worker (a flood of
// connector commands behind a long sign-in would hold a thread each): it parks what it
// does with them (acquire_all_then), which runs as a task of its own when its turn comes.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace norva::connectors {

inline constexpr std::string_view kRuntimeBusy = "connector_runtime_busy";

class ConnectorSemaphore;

// What a holder took; given back when the permit is dropped, on every path.
class ConnectorPermit {
 public:
  ConnectorPermit(ConnectorPermit&& other) noexcept;
  ConnectorPermit& operator=(ConnectorPermit&& other) noexcept;
  ConnectorPermit(const ConnectorPermit&) = delete;
  ConnectorPermit& operator=(const ConnectorPermit&) = delete;
  ~ConnectorPermit();

  std::size_t count() const noexcept { return count_; }

 private:
  friend class ConnectorSemaphore;
  ConnectorPermit(ConnectorSemaphore* owner, std::size_t count) noexcept : owner_(owner), count_(count) {}
  void release() noexcept;

  ConnectorSemaphore* owner_ = nullptr;
  std::size_t count_ = 0;
};

class ConnectorSemaphore {
 public:
  static constexpr std::size_t kPermits = 2;

  ConnectorSemaphore() = default;
  ConnectorSemaphore(const ConnectorSemaphore&) = delete;
  ConnectorSemaphore& operator=(const ConnectorSemaphore&) = delete;

  using Holder = std::move_only_function<void(ConnectorPermit)>;

  // Blocks until both permits are free and it is this caller's turn; cannot fail. For
  // threads of their own (tests, tools), never for a task of the task pool.
  ConnectorPermit acquire_all();
  // Takes the next turn for both permits and hands them to `holder` when it comes,
  // holding no thread meanwhile: at once on this thread when they are free and no one
  // waits, else as a task of the task pool started by the release that frees them.
  void acquire_all_then(Holder holder);
  // One permit when one is free and no one waits for both; never blocks.
  std::optional<ConnectorPermit> try_acquire_one();

  std::size_t available() const;
  std::size_t waiting() const;

 private:
  friend class ConnectorPermit;
  void give_back(std::size_t count) noexcept;
  // Called with the mutex held: when both permits are free and the turn is a parked
  // holder's, takes them for it and returns the task that hands them over.
  std::move_only_function<void()> grant_parked();

  mutable std::mutex mutex_;
  std::condition_variable changed_;  // for blocked waiters
  std::size_t free_ = kPermits;
  std::uint64_t next_ticket_ = 0;                        // handed to each waiter in arrival order
  std::uint64_t serving_ = 0;                            // the ticket whose turn it is
  std::deque<std::pair<std::uint64_t, Holder>> parked_;  // by ticket
};

// The process-wide semaphore.
ConnectorSemaphore& connector_semaphore();

// Both permits of the process-wide semaphore (connector and sidecar commands): blocking,
// and parked for task bodies.
ConnectorPermit acquire_connector_permit();
void acquire_connector_permit_then(ConnectorSemaphore::Holder holder);
// One permit without waiting (customer-turn commands); none means "connector_runtime_busy".
std::optional<ConnectorPermit> try_acquire_turn_permit();

}  // namespace norva::connectors
