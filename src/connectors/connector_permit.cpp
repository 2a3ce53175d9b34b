/*
 * A ticketed two-permit semaphore. Each caller for both permits takes a ticket, and serving_
 * advances one ticket per grant, whether the caller blocks (acquire_all) or parks a holder
 * (acquire_all_then). Permits come back through the ConnectorPermit destructor or a
 * move-assignment into give_back, which may hand both permits to a parked holder and wakes blocked
 * waiters.
 */
#include "connectors/connector_permit.hpp"

#include <utility>

#include "platform/task_runtime.hpp"

namespace norva::connectors {

// A moved-from permit holds nothing, so its destructor gives nothing back.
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
  // With no owner or a zero count there is nothing to return.
  if (owner_ != nullptr && count_ > 0) owner_->give_back(count_);
  owner_ = nullptr;
  count_ = 0;
}

ConnectorPermit ConnectorSemaphore::acquire_all() {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  // A waiter needs both its turn and both permits free, so a single turn permit still held delays
  // it.
  changed_.wait(lock, [&] { return serving_ == ticket && free_ == kPermits; });
  free_ = 0;
  ++serving_;
  // The next waiter in line may be waiting on a state that just changed for it.
  changed_.notify_all();
  return ConnectorPermit(this, kPermits);
}

void ConnectorSemaphore::acquire_all_then(Holder holder) {
  std::unique_lock lock(mutex_);
  // The fast path applies only when nothing is held and no ticket is outstanding. The lock is
  // dropped before calling the holder because dropping the permit re-enters give_back, which locks
  // mutex_.
  if (free_ == kPermits && serving_ == next_ticket_) {
    free_ = 0;
    ++next_ticket_;
    ++serving_;
    lock.unlock();
    holder(ConnectorPermit(this, kPermits));
    return;
  }
  // Tickets are issued under the lock in increasing order, so parked_ stays sorted by ticket.
  parked_.emplace_back(next_ticket_++, std::move(holder));
}

std::move_only_function<void()> ConnectorSemaphore::grant_parked() {
  // Only the front holder can be served. If the current ticket belongs to a blocked waiter, this
  // returns empty and notify_all wakes that waiter.
  if (free_ != kPermits || parked_.empty() || parked_.front().first != serving_) return nullptr;
  free_ = 0;
  ++serving_;
  Holder holder = std::move(parked_.front().second);
  parked_.pop_front();
  return
      [holder = std::move(holder), permit = ConnectorPermit(this, kPermits)]() mutable { holder(std::move(permit)); };
}

std::optional<ConnectorPermit> ConnectorSemaphore::try_acquire_one() {
  std::lock_guard lock(mutex_);
  // A single permit is refused while any ticket is outstanding; taking one leaves free_ at 1, so
  // both-permit callers wait until it returns.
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
  std::move_only_function<void()> granted;
  {
    std::lock_guard lock(mutex_);
    free_ += count;
    granted = grant_parked();
  }
  // A blocked waiter whose turn it is takes the permits itself.
  changed_.notify_all();
  // The task is started after the mutex is released, so the holder may lock it.
  if (granted) platform::spawn_task(std::move(granted));
}

ConnectorSemaphore& connector_semaphore() {
  // Never destroyed: permits may still be dropped by detached tasks at process exit.
  static ConnectorSemaphore* semaphore = new ConnectorSemaphore();
  return *semaphore;
}

ConnectorPermit acquire_connector_permit() { return connector_semaphore().acquire_all(); }

void acquire_connector_permit_then(ConnectorSemaphore::Holder holder) {
  connector_semaphore().acquire_all_then(std::move(holder));
}

std::optional<ConnectorPermit> try_acquire_turn_permit() { return connector_semaphore().try_acquire_one(); }

}  // namespace norva::connectors
