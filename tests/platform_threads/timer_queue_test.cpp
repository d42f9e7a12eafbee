// The timer queue: deadlines, recurring periods without drift, and Disarm against a running callback.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/platform/event.h"
#include "base/platform/fence.h"
#include "base/platform/timer.h"
#include "base/platform/timer_queue.h"
#include "base/platform/wait.h"
#include "support/platform_wait_helpers.h"

namespace kiv::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::WaitUntil;

TEST(TimerQueue, OnceRunsAtItsDeadlineWithItsUserdataAndSignalsATimer) {
  auto timer = Timer::CreateSynchronizationTimer();
  const auto due = Clock::now() + 30ms;
  std::atomic<Clock::rep> fired_at{0};
  std::atomic<void*> seen{nullptr};
  auto item = QueueTimerOnce(
      [&](void* userdata) {
        fired_at = Clock::now().time_since_epoch().count();
        seen = userdata;
        timer->Signal();
      },
      timer.get(), due);
  EXPECT_FALSE(item.expired());
  ASSERT_EQ(Wait(timer.get(), false, 2000), WaitResult::kSuccess);
  EXPECT_GE(fired_at.load(), due.time_since_epoch().count());
  EXPECT_EQ(seen.load(), timer.get());
  EXPECT_TRUE(WaitUntil([&] { return item.expired(); }));  // the queue let go of a fired one-shot
}

TEST(TimerQueue, RecurringDeadlinesArePreviousDeadlinePlusPeriod) {
  std::mutex lock;
  std::vector<Clock::time_point> fired;
  const auto due = Clock::now() + 20ms;
  constexpr auto kPeriod = 20ms;
  constexpr auto kCallbackTime = 8ms;
  auto item = QueueTimerRecurring(
      [&](void*) {
        std::lock_guard guard(lock);
        fired.push_back(Clock::now());
        std::this_thread::sleep_for(kCallbackTime);  // a slow callback must not push deadlines back
      },
      nullptr, due, kPeriod);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard guard(lock);
    return fired.size() >= 10;
  }));
  item.lock()->Disarm();
  std::lock_guard guard(lock);
  for (size_t k = 0; k < fired.size(); ++k) {
    EXPECT_GE(fired[k], due + k * kPeriod) << k;
  }
  // Without drift the 10th expiry comes near due + 9 periods (180 ms); deadlines measured from each
  // callback's end would put it at 252 ms or later.
  EXPECT_LT(fired[9], due + 9 * kPeriod + 50ms);
}

TEST(TimerQueue, DisarmWaitsForARunningCallbackExceptOnItsOwnThread) {
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  auto item = QueueTimerRecurring(
      [&](void*) {
        entered = true;
        std::this_thread::sleep_for(60ms);
        finished = true;
      },
      nullptr, Clock::now(), 1ms);
  ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
  auto held = item.lock();
  ASSERT_NE(held, nullptr);
  held->Disarm();
  EXPECT_TRUE(finished.load());  // Disarm returned only after the running callback did
  finished = false;
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(finished.load());  // and nothing ran after it

  // Disarm from inside the callback returns at once instead of waiting for itself.
  std::atomic<int> runs{0};
  std::weak_ptr<TimerQueueWaitItem> self;
  std::mutex self_lock;
  std::unique_lock hold(self_lock);
  self = QueueTimerRecurring(
      [&](void*) {
        ++runs;
        std::lock_guard guard(self_lock);
        if (auto me = self.lock()) me->Disarm();
      },
      nullptr, Clock::now(), 1ms);
  hold.unlock();
  ASSERT_TRUE(WaitUntil([&] { return runs.load() >= 1; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs.load(), 1);
}

TEST(TimerQueue, DisarmBeforeTheDeadlineCancels) {
  // The timer thread is held in another callback, so the item is still queued when it is disarmed
  // however slowly this test runs; a marker due after it shows when the thread has gone past it.
  Fence holding;
  Fence release;
  QueueTimerOnce(
      [&](void*) {
        holding.Signal();
        release.Wait();
      },
      nullptr, Clock::now());
  holding.Wait();
  std::atomic<bool> ran{false};
  const auto due = Clock::now() + 1ms;
  auto item = QueueTimerOnce([&](void*) { ran = true; }, nullptr, due);
  Fence passed;
  QueueTimerOnce([&](void*) { passed.Signal(); }, nullptr, due + 1ms);
  {
    auto held = item.lock();
    ASSERT_NE(held, nullptr);
    held->Disarm();
  }
  EXPECT_TRUE(item.expired());
  release.Signal();
  passed.Wait();
  EXPECT_FALSE(ran.load());
}

TEST(TimerQueue, WhatAFinishedCallbackHeldIsReleasedOutsideTheQueueLock) {
  // The queue drops a finished item on the timer thread; what its callback captured may use the
  // queue from its destructor (queue another timer, disarm one) without deadlocking it.
  struct QueuesWhenReleased {
    explicit QueuesWhenReleased(Fence* fence) : fence(fence) {}
    ~QueuesWhenReleased() {
      Fence* signalled = fence;
      QueueTimerOnce([signalled](void*) { signalled->Signal(); }, nullptr, Clock::now());
    }
    Fence* fence;
  };
  Fence fence;
  auto held = std::make_shared<QueuesWhenReleased>(&fence);
  QueueTimerOnce([held = std::move(held)](void*) {}, nullptr, Clock::now());
  fence.Wait();
}

TEST(HighResolutionTimer, TicksUntilDestroyed) {
  std::atomic<int> ticks{0};
  auto timer = HighResolutionTimer::CreateRepeating(1ms, [&] { ++ticks; });
  EXPECT_TRUE(WaitUntil([&] { return ticks.load() >= 5; }));
  timer.reset();
  const int after = ticks.load();
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ticks.load(), after);
}

}  // namespace
}  // namespace kiv::platform
