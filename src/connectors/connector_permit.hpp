#pragma once
// The connector semaphore: two permits, never closed. A connector or sidecar command
// waits for both, so connector commands run one at a time and never beside a customer
// turn; a customer-turn command tries for one and never waits.
//
// Fairness: waiters for both permits are served first come, first served, and a
// single-permit try fails while any of them is queued, so a stream of customer turns
// cannot starve a waiting connector command.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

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

  // Blocks until both permits are free and it is this caller's turn; cannot fail.
  ConnectorPermit acquire_all();
  // One permit when one is free and no one waits for both; never blocks.
  std::optional<ConnectorPermit> try_acquire_one();

  std::size_t available() const;
  std::size_t waiting() const;

 private:
  friend class ConnectorPermit;
  void give_back(std::size_t count) noexcept;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t free_ = kPermits;
  std::uint64_t next_ticket_ = 0;  // handed to each waiter in arrival order
  std::uint64_t serving_ = 0;      // the ticket whose turn it is
};

// The process-wide semaphore.
ConnectorSemaphore& connector_semaphore();

// Both permits of the process-wide semaphore (connector and sidecar commands).
ConnectorPermit acquire_connector_permit();
// One permit without waiting (customer-turn commands); none means "connector_runtime_busy".
std::optional<ConnectorPermit> try_acquire_turn_permit();

}  // namespace norva::connectors
