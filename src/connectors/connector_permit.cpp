#include "connectors/connector_permit.hpp"

#include <utility>

namespace norva::connectors {

ConnectorPermit::ConnectorPermit(ConnectorPermit&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), count_(std::exchange(other.count_, 0)) {}

ConnectorPermit& ConnectorPermit::operator=(ConnectorPermit&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

ConnectorPermit::~ConnectorPermit() { release(); }

void ConnectorPermit::release() noexcept {
  if (owner_ != nullptr && count_ > 0) owner_->give_back(count_);
  owner_ = nullptr;
  count_ = 0;
}

ConnectorPermit ConnectorSemaphore::acquire_all() {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  changed_.wait(lock, [&] { return serving_ == ticket && free_ == kPermits; });
  free_ = 0;
  ++serving_;
  // The next waiter in line may be waiting on a state that just changed for it.
  changed_.notify_all();
  return ConnectorPermit(this, kPermits);
}

std::optional<ConnectorPermit> ConnectorSemaphore::try_acquire_one() {
  std::lock_guard lock(mutex_);
  if (free_ == 0 || serving_ != next_ticket_) return std::nullopt;
  --free_;
  return ConnectorPermit(this, 1);
}

std::size_t ConnectorSemaphore::available() const {
  std::lock_guard lock(mutex_);
  return free_;
}

std::size_t ConnectorSemaphore::waiting() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(next_ticket_ - serving_);
}

void ConnectorSemaphore::give_back(std::size_t count) noexcept {
  {
    std::lock_guard lock(mutex_);
    free_ += count;
  }
  changed_.notify_all();
}

ConnectorSemaphore& connector_semaphore() {
  // Never destroyed: permits may still be dropped by detached tasks at process exit.
  static ConnectorSemaphore* semaphore = new ConnectorSemaphore();
  return *semaphore;
}

ConnectorPermit acquire_connector_permit() { return connector_semaphore().acquire_all(); }

std::optional<ConnectorPermit> try_acquire_turn_permit() { return connector_semaphore().try_acquire_one(); }

}  // namespace norva::connectors
