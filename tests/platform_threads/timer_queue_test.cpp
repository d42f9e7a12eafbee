// The timer queue: deadlines, recurring periods without drift, and Disarm against a running callback.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
using test::WaitUntil;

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
  struct Run {
    Clock::time_point deadline;  // the one the callback runs for
    Clock::time_point at;
  };
  constexpr auto kPeriod = 2ms;
  constexpr size_t kLateRun = 2;
  std::mutex lock;
  std::vector<Run> runs;
  std::weak_ptr<TimerQueueWaitItem> self;
  const auto due = Clock::now() + kPeriod;
  std::unique_lock hold(lock);  // the first callback waits until `self` is set
  self = QueueTimerRecurring(
      [&](void*) {
        std::lock_guard guard(lock);
        runs.push_back({self.lock()->GetDeadline(), Clock::now()});
        // A callback that overruns several periods must not push the later deadlines back.
        if (runs.size() == kLateRun + 1) std::this_thread::sleep_for(4 * kPeriod);
      },
      nullptr, due, kPeriod);
  hold.unlock();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard guard(lock);
    return runs.size() >= 10;
  }));
  self.lock()->Disarm();
  std::lock_guard guard(lock);
  for (size_t k = 0; k < runs.size(); ++k) {
    EXPECT_EQ(runs[k].deadline, due + k * kPeriod) << k;
    EXPECT_GE(runs[k].at, runs[k].deadline) << k;
  }
  EXPECT_GE(runs[kLateRun + 1].at, runs[kLateRun].at + 4 * kPeriod);  // the overrun happened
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
  // queue from its destructor (queue another timer, disarm one) without deadlocking it. A deadlocked
  // queue can never be stopped, so the case runs in a child process that reports within a bound.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        struct QueuesWhenReleased {
          explicit QueuesWhenReleased(std::atomic<bool>* flag) : flag(flag) {}
          ~QueuesWhenReleased() {
            std::atomic<bool>* ran = flag;
            QueueTimerOnce([ran](void*) { ran->store(true); }, nullptr, Clock::now());
          }
          std::atomic<bool>* flag;
        };
        static std::atomic<bool> ran{false};
        auto held = std::make_shared<QueuesWhenReleased>(&ran);
        QueueTimerOnce([held = std::move(held)](void*) {}, nullptr, Clock::now());
        const bool released = WaitUntil([] { return ran.load(); });
        std::fprintf(stderr, released ? "queued from the release\n" : "the timer queue deadlocked\n");
        std::_Exit(released ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "queued from the release");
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
