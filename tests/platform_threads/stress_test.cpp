// Many threads doing random waits and signals over shared objects, bounded in time. Tokens move
// between semaphores through wait-any, wait-all and SignalAndWait; a mutant guards a plain
// counter; host callbacks fly between the threads. At the end every token, increment and callback
// is accounted for, and no wait-any over every semaphore ever timed out (which would mean a lost
// wake-up, since the other threads hand their tokens back at once).
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "base/platform/mutant.h"
#include "base/platform/semaphore.h"
#include "base/platform/thread.h"
#include "base/platform/wait.h"

namespace kiv::platform {
namespace {

using Clock = std::chrono::steady_clock;

TEST(WaitEngineStress, NoWakeUpIsLostAndEverythingBalances) {
  constexpr int kThreads = 8;
  constexpr int kSemaphores = 4;
  constexpr int kTokens = 2 * kThreads;
  constexpr int kMaxIterations = 20'000;
  const auto stop_at = Clock::now() + std::chrono::milliseconds(1500);

  std::vector<std::unique_ptr<Semaphore>> semaphores;
  std::vector<WaitHandle*> all;
  for (int i = 0; i < kSemaphores; ++i) {
    semaphores.push_back(Semaphore::Create(i < kTokens % kSemaphores ? kTokens / kSemaphores + 1 : kTokens / kSemaphores,
                                           kTokens));
    all.push_back(semaphores.back().get());
  }
  auto guard = Mutant::Create(false);
  u64 guarded_counter = 0;  // only touched while owning the mutant

  std::atomic<u64> increments{0};
  std::atomic<u64> lost_wakeups{0};
  std::atomic<u64> callbacks_queued{0};
  std::atomic<u64> callbacks_run{0};
  std::atomic<int> finished_phase{0};
  std::vector<std::unique_ptr<Thread>> threads(kThreads);

  auto body = [&](int self) {
    std::mt19937 random(1234 + self);
    int held = 0;  // tokens this thread holds
    auto give_back = [&] {
      for (; held > 0; --held) {
        while (!semaphores[random() % kSemaphores]->Release(1, nullptr)) {
        }
      }
    };
    for (int iteration = 0; iteration < kMaxIterations && Clock::now() < stop_at; ++iteration) {
      switch (random() % 6) {
        case 0: {  // any of every semaphore: must always succeed
          const auto got = WaitMultiple(all, false, false, 5000);
          if (got.result == WaitResult::kSuccess) {
            ++held;
          } else {
            ++lost_wakeups;
          }
          break;
        }
        case 1: {  // all of two semaphores
          WaitHandle* pair[] = {all[random() % kSemaphores], nullptr};
          do pair[1] = all[random() % kSemaphores]; while (pair[1] == pair[0]);
          if (WaitMultiple(pair, true, false, 2).result == WaitResult::kSuccess) held += 2;
          break;
        }
        case 2: {  // alertable single wait with a short time-out
          const WaitResult result = Wait(all[random() % kSemaphores], true, 1);
          if (result == WaitResult::kSuccess) ++held;
          break;
        }
        case 3:  // release one held token while waiting for another
          if (held > 0) {
            if (SignalAndWait(all[random() % kSemaphores], all[random() % kSemaphores], false, 2) ==
                WaitResult::kSuccess) {
              // gave one, took one
            } else {
              --held;
            }
          }
          break;
        case 4: {  // the mutant, taken twice
          ASSERT_EQ(Wait(guard.get(), false, kInfinite), WaitResult::kSuccess);
          ASSERT_EQ(Wait(guard.get(), false, 0), WaitResult::kSuccess);
          ++guarded_counter;
          ++increments;
          ASSERT_TRUE(guard->Release());
          ASSERT_TRUE(guard->Release());
          break;
        }
        case 5: {  // a callback to a random other thread
          Thread* target = threads[random() % kThreads].get();
          if (target) {
            ++callbacks_queued;
            target->QueueUserCallback([&] { ++callbacks_run; });
          }
          break;
        }
      }
      give_back();
    }
    give_back();
    // Once every thread stopped queuing, run what is still queued here.
    ++finished_phase;
    while (finished_phase.load() < kThreads) AlertableSleep(std::chrono::microseconds(100));
    AlertableSleep(std::chrono::microseconds(0));
  };

  for (int i = 0; i < kThreads; ++i) {
    threads[i] = Thread::Create({.create_suspended = true}, [&body, i] { body(i); });
    ASSERT_NE(threads[i], nullptr);
  }
  for (auto& thread : threads) thread->Resume();
  for (auto& thread : threads) ASSERT_EQ(Wait(thread.get(), false, 60'000), WaitResult::kSuccess);

  EXPECT_EQ(lost_wakeups.load(), 0u);
  EXPECT_EQ(guarded_counter, increments.load());
  EXPECT_EQ(callbacks_run.load(), callbacks_queued.load());
  int remaining = 0;
  for (auto& semaphore : semaphores) {
    while (Wait(semaphore.get(), false, 0) == WaitResult::kSuccess) ++remaining;
  }
  EXPECT_EQ(remaining, kTokens);
}

}  // namespace
}  // namespace kiv::platform
