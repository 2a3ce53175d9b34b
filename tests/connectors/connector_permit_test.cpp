/*
 * Tests a two-permit semaphore that separates customer turns from connector commands. A turn takes
 * one permit with try_acquire_one and never waits. A connector command takes both permits, either
 * by blocking in acquire_all or by parking a callback with acquire_all_then. While any command is
 * queued, no new turn gets a permit, even a free one, and queued commands are served one at a time
 * in arrival order. Permits give their count back when destroyed, including after a throw or a
 * move. The file also checks the process-wide semaphore and the exact-match parser of connector
 * kinds.
 */
#include "connectors/connector_permit.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "connectors/connector_kind.hpp"
#include "platform/task_runtime.hpp"

namespace norva::connectors {
namespace {

using namespace std::chrono_literals;

// Threads reach the queue at their own pace, so tests poll the waiter count, for about two seconds
// in 1 ms steps, before relying on it.
void wait_for_waiters(const ConnectorSemaphore& s, std::size_t n) {
  for (int i = 0; i < 2000 && s.waiting() != n; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(s.waiting(), n);
}

// Capacity is two: two turns fit, a third is refused at once, and dropping one permit makes room
// again.
TEST(ConnectorSemaphore, TurnPermitsAreSingleAndNeverWait) {
  ConnectorSemaphore s;
  auto a = s.try_acquire_one();
  auto b = s.try_acquire_one();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(s.try_acquire_one()) << "a third customer turn is busy";
  a.reset();
  EXPECT_TRUE(s.try_acquire_one());
}

TEST(ConnectorSemaphore, ConnectorCommandWaitsForARunningTurnAndIsNotOvertaken) {
  ConnectorSemaphore s;
  auto turn = s.try_acquire_one();
  ASSERT_TRUE(turn);
  std::atomic<bool> acquired{false};
  std::thread connector([&] {
    ConnectorPermit p = s.acquire_all();
    acquired = true;
    EXPECT_EQ(p.count(), 2u);
    std::this_thread::sleep_for(20ms);
  });
  // The connector thread is queued but holds nothing yet, since the turn still holds one permit.
  wait_for_waiters(s, 1);
  EXPECT_FALSE(acquired);
  // One permit is free, but a connector command is queued: later turns must not take it.
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(s.try_acquire_one());
  turn.reset();
  for (int i = 0; i < 2000 && !acquired; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(acquired);
  connector.join();
  // Both permits are back once the command's permit is destroyed at the end of its thread.
  EXPECT_EQ(s.available(), 2u);
}

TEST(ConnectorSemaphore, WhileAConnectorCommandHoldsThePermitsTurnsAreBusy) {
  ConnectorSemaphore s;
  ConnectorPermit p = s.acquire_all();
  EXPECT_FALSE(s.try_acquire_one());
  {
    // Moving hands the permits over without releasing them; they come back only when the moved-to
    // permit leaves scope.
    ConnectorPermit moved = std::move(p);
    EXPECT_EQ(s.available(), 0u);
  }
  EXPECT_EQ(s.available(), 2u);
  EXPECT_TRUE(s.try_acquire_one());
}

TEST(ConnectorSemaphore, ConnectorCommandsAreServedInArrivalOrderUnderTurnPressure) {
  ConnectorSemaphore s;
  auto blocker = s.try_acquire_one();
  std::mutex order_mutex;
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      ConnectorPermit p = s.acquire_all();
      EXPECT_EQ(++inside, 1) << "connector commands run one at a time";
      {
        std::lock_guard lock(order_mutex);
        order.push_back(i);
      }
      std::this_thread::sleep_for(2ms);
      --inside;
    });
    // Waiting for i + 1 waiters before starting the next thread fixes the arrival order, so the
    // served order must be 0, 1, 2, 3.
    wait_for_waiters(s, static_cast<std::size_t>(i + 1));
  }
  // A stream of customer turns keeps trying while the connector commands are queued.
  std::atomic<bool> stop{false};
  std::atomic<int> turns_taken{0};
  std::thread turns([&] {
    while (!stop) {
      if (auto t = s.try_acquire_one()) ++turns_taken;
      std::this_thread::yield();
    }
  });
  std::this_thread::sleep_for(10ms);
  // The blocker leaves one permit free, yet the queued commands keep every turn out.
  EXPECT_EQ(turns_taken, 0);
  blocker.reset();
  for (auto& t : waiters) t.join();
  stop = true;
  turns.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(s.available(), 2u);
}

TEST(ConnectorSemaphore, PermitsReturnOnEveryPath) {
  ConnectorSemaphore s;
  auto throws = [&] {
    ConnectorPermit p = s.acquire_all();
    throw std::runtime_error("failure inside a holder");
  };
  EXPECT_THROW(throws(), std::runtime_error);
  EXPECT_EQ(s.available(), 2u);

  auto early_return = [&](bool stop_early) -> int {
    auto p = s.try_acquire_one();
    if (stop_early) return 1;
    return 2;
  };
  EXPECT_EQ(early_return(true), 1);
  EXPECT_EQ(early_return(false), 2);
  EXPECT_EQ(s.available(), 2u);

  ConnectorPermit a = s.acquire_all();
  ConnectorPermit b = std::move(a);
  EXPECT_EQ(a.count(), 0u);
  // The first move emptied a, so assigning b back gives a both permits. Nothing is released here;
  // the permits return when a is destroyed at the end of the test.
  a = std::move(b);  // the moved-from permit must not give anything back twice
  EXPECT_EQ(s.available(), 0u);
}

// acquire_connector_permit and try_acquire_turn_permit share one process-wide semaphore of two
// permits.
TEST(ConnectorSemaphore, ProcessWideSemaphoreIsShared) {
  {
    ConnectorPermit p = acquire_connector_permit();
    EXPECT_FALSE(try_acquire_turn_permit());
  }
  auto t1 = try_acquire_turn_permit();
  auto t2 = try_acquire_turn_permit();
  EXPECT_TRUE(t1 && t2);
  EXPECT_FALSE(try_acquire_turn_permit());
}

// Holders parked for both permits take no thread while they wait, keep their place in
// line beside a blocked waiter, and each runs alone, as a task, with both permits.
TEST(ConnectorSemaphore, ParkedHoldersWaitWithoutAThreadAndRunInArrivalOrder) {
  constexpr int kParked = 500;
  ConnectorSemaphore s;
  auto turn = s.try_acquire_one();
  ASSERT_TRUE(turn);
  // Recorded so the test can show that parked holders start no worker threads.
  const std::size_t workers_before = platform::task_worker_count();

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> order;
  std::atomic<int> inside{0};
  auto park = [&](int id) {
    s.acquire_all_then([&, id](ConnectorPermit permit) {
      EXPECT_EQ(permit.count(), 2u);
      EXPECT_EQ(++inside, 1) << "holders run one at a time";
      std::lock_guard lock(mutex);
      order.push_back(id);
      --inside;
      changed.notify_all();
    });
  };
  // Half the holders park, then one thread blocks. Waiting for 251 waiters puts the blocked thread
  // right after them, and the second half parks behind it.
  for (int i = 0; i < kParked / 2; ++i) park(i);
  std::thread blocked([&] {
    ConnectorPermit p = s.acquire_all();
    std::lock_guard lock(mutex);
    order.push_back(-1);
  });
  wait_for_waiters(s, kParked / 2 + 1);
  for (int i = kParked / 2; i < kParked; ++i) park(i);
  // Parked and blocked waiters are counted together: 500 + 1.
  EXPECT_EQ(s.waiting(), static_cast<std::size_t>(kParked + 1));
  EXPECT_FALSE(s.try_acquire_one()) << "a turn is busy while holders wait";
  EXPECT_EQ(platform::task_worker_count(), workers_before) << "no thread for a parked holder";

  // Freeing the last turn permit starts the chain. Each holder releases both permits when its
  // callback returns, handing them to the next in line.
  turn.reset();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return order.size() == kParked + 1u; }));
  }
  blocked.join();
  std::vector<int> expected;
  // Expected order: 0 to 249, then -1 for the blocked thread, then 250 to 499.
  for (int i = 0; i < kParked; ++i) {
    if (i == kParked / 2) expected.push_back(-1);
    expected.push_back(i);
  }
  EXPECT_EQ(order, expected);
  // The last holder's permit is released after its callback has already notified, so availability
  // is polled.
  for (int i = 0; i < 2000 && s.available() != 2u; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(s.available(), 2u);
}

// Free permits and no one in line: the holder runs at once, on the caller's thread.
TEST(ConnectorSemaphore, AHolderWithNoOneAheadRunsAtOnce) {
  ConnectorSemaphore s;
  bool ran = false;
  // With nothing queued, the callback runs inside acquire_all_then before it returns, and its
  // permit is given back when the callback ends.
  s.acquire_all_then([&](ConnectorPermit permit) {
    ran = true;
    EXPECT_EQ(permit.count(), 2u);
    EXPECT_FALSE(s.try_acquire_one());
  });
  EXPECT_TRUE(ran);
  EXPECT_EQ(s.available(), 2u);
}

TEST(ConnectorKindParse, OnlyTheTwoKindsByteForByte) {
  const std::pair<const char*, bool> cases[] = {
      {"openai_api", true},   {"codex_subscription", true}, {"OPENAI_API", false}, {"openai_api ", false},
      {" openai_api", false}, {"fake_local", false},        {"", false},           {"Codex_subscription", false},
  };
  // Only the exact lowercase names parse. Case changes, surrounding spaces, other kinds and the
  // empty string all fail with one code.
  for (const auto& [text, ok] : cases) {
    auto k = parse_connector_kind(text);
    EXPECT_EQ(k.has_value(), ok) << text;
    if (!ok) {
      EXPECT_EQ(k.error(), "connector_kind_forbidden") << text;
    }
  }
}

}  // namespace
}  // namespace norva::connectors
