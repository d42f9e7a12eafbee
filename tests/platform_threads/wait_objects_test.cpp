// Events, semaphores, mutants and the single and multiple waits over them.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/platform/event.h"
#include "base/platform/fence.h"
#include "base/platform/futex.h"
#include "base/platform/mutant.h"
#include "base/platform/semaphore.h"
#include "base/platform/thread.h"
#include "base/platform/timer.h"
#include "base/platform/wait.h"
#include "support/platform_wait_helpers.h"

namespace kiv::platform {
namespace {

using namespace std::chrono_literals;
using test::StartWaiters;
using test::WaitUntil;

TEST(Event, SetWakesOneAutoResetWaiterOrEveryManualResetWaiter) {
  struct Case {
    bool manual;
    int waiters;
    int expected_woken;
    bool signalled_after;
  };
  // Three auto-reset waiters and one Set give one wakeup, and the signal is used up by it. With
  // manual reset all three wake and the event stays set.
  for (const Case& c : {Case{false, 3, 1, false}, Case{true, 3, 3, true}, Case{false, 1, 1, false}}) {
    SCOPED_TRACE(c.manual ? "manual" : "auto");
    auto event = c.manual ? Event::CreateManualResetEvent(false) : Event::CreateAutoResetEvent(false);
    auto waiters = StartWaiters(*event, c.waiters, 2000);
    ASSERT_TRUE(waiters->AllWaiting(c.waiters));
    event->Set();
    EXPECT_TRUE(WaitUntil([&] { return waiters->woken.load() == c.expected_woken; }));
    // The count has already reached its expected value; the pause gives a surplus wakeup time to
    // show before the count is checked again.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(waiters->woken.load(), c.expected_woken);
    EXPECT_EQ(Wait(event.get(), false, 0) == WaitResult::kSuccess, c.signalled_after);
    // Waiters that are still blocked must be let go before Join. In the first case two of the
    // three remain; in the others nobody does and the extra Sets have no one to wake.
    for (int i = 0; i < c.waiters; ++i) event->Set();
    waiters->Join();
  }
}

TEST(Event, PulseWakesExactlyTheCurrentWaitersAndLeavesItUnsignalled) {
  for (bool manual : {false, true}) {
    SCOPED_TRACE(manual ? "manual" : "auto");
    auto event = manual ? Event::CreateManualResetEvent(false) : Event::CreateAutoResetEvent(false);
    event->Pulse();  // nobody waits: nothing is remembered
    EXPECT_EQ(Wait(event.get(), false, 0), WaitResult::kTimeout);
    auto waiters = StartWaiters(*event, 3, 2000);
    // A pulse reaches only threads that are already waiting, so pulsing before all three are in
    // their waits would make the count depend on scheduling.
    ASSERT_TRUE(waiters->AllWaiting(3));
    event->Pulse();
    const int expected = manual ? 3 : 1;
    EXPECT_TRUE(WaitUntil([&] { return waiters->woken.load() == expected; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(waiters->woken.load(), expected);
    EXPECT_EQ(Wait(event.get(), false, 0), WaitResult::kTimeout);
    event->Set();
    // The pulse woke one of the three auto-reset waiters, so one Set would not be enough for the
    // remaining two.
    if (!manual) {
      event->Set();
      event->Set();
    }
    waiters->Join();
  }
  // Pulse on a signalled manual-reset event resets it.
  auto event = Event::CreateManualResetEvent(true);
  event->Pulse();
  EXPECT_EQ(Wait(event.get(), false, 0), WaitResult::kTimeout);
}

TEST(Event, ResetAndInitialState) {
  auto manual = Event::CreateManualResetEvent(true);
  EXPECT_EQ(Wait(manual.get(), false, 0), WaitResult::kSuccess);
  // A second success shows that waiting does not consume a manual-reset signal; the auto-reset
  // event below times out on its second poll.
  EXPECT_EQ(Wait(manual.get(), false, 0), WaitResult::kSuccess);
  manual->Reset();
  EXPECT_EQ(Wait(manual.get(), false, 0), WaitResult::kTimeout);
  auto automatic = Event::CreateAutoResetEvent(true);
  EXPECT_EQ(Wait(automatic.get(), false, 0), WaitResult::kSuccess);
  EXPECT_EQ(Wait(automatic.get(), false, 0), WaitResult::kTimeout);
}

TEST(Semaphore, CountsAndTheRefusalPastTheMaximum) {
  // The arguments are the initial count and the maximum. A maximum of zero, an initial count above
  // the maximum and a negative initial count each give null.
  EXPECT_EQ(Semaphore::Create(0, 0), nullptr);
  EXPECT_EQ(Semaphore::Create(3, 2), nullptr);
  EXPECT_EQ(Semaphore::Create(-1, 2), nullptr);

  auto semaphore = Semaphore::Create(1, 3);
  ASSERT_NE(semaphore, nullptr);
  struct Step {
    s32 release;
    bool accepted;
    s32 previous;
  };
  s32 previous = -7;
  // The count starts at 1 of 3. Releasing 2 reports the previous count 1 and reaches 3, and one
  // more would make 4 and is refused. Zero and negative releases are refused too. A refused
  // release leaves the output alone, so the -7 written before each step survives.
  for (const Step& step : {Step{2, true, 1}, Step{1, false, -7}, Step{0, false, -7}, Step{-1, false, -7}}) {
    previous = -7;
    EXPECT_EQ(semaphore->Release(step.release, &previous), step.accepted) << step.release;
    EXPECT_EQ(previous, step.previous);
  }
  // Exactly three takes succeed, which shows that the refused releases did not change the count.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Wait(semaphore.get(), false, 0), WaitResult::kSuccess);
  EXPECT_EQ(Wait(semaphore.get(), false, 0), WaitResult::kTimeout);

  // A release of two wakes two of three waiters.
  auto waiters = StartWaiters(*semaphore, 3, 2000);
  ASSERT_TRUE(waiters->AllWaiting(3));
  EXPECT_TRUE(semaphore->Release(2, &previous));
  EXPECT_EQ(previous, 0);
  EXPECT_TRUE(WaitUntil([&] { return waiters->woken.load() == 2; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(waiters->woken.load(), 2);
  // Lets the third waiter go so that Join can finish. The previous count is optional, and null is
  // passed for it here.
  semaphore->Release(1, nullptr);
  waiters->Join();
}

TEST(Mutant, RecursionAndNonOwnerRelease) {
  // Created as owned, the mutant already counts one acquisition for this thread; the two waits
  // below raise that to 3.
  auto mutant = Mutant::Create(true);
  EXPECT_TRUE(mutant->IsOwnedByCurrentThread());
  EXPECT_EQ(Wait(mutant.get(), false, 0), WaitResult::kSuccess);
  EXPECT_EQ(Wait(mutant.get(), false, 0), WaitResult::kSuccess);
  EXPECT_EQ(mutant->recursion_count(), 3u);

  std::thread([&] {
    // Ownership belongs to a thread, so another one can neither release the mutant nor enter it
    // recursively, and its attempts leave the count at 3.
    EXPECT_FALSE(mutant->Release());
    EXPECT_EQ(Wait(mutant.get(), false, 0), WaitResult::kTimeout);
  }).join();
  EXPECT_EQ(mutant->recursion_count(), 3u);

  // Each acquisition needs its own release. The third one frees the mutant, and the fourth is
  // refused because this thread no longer owns it.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(mutant->Release());
  EXPECT_FALSE(mutant->Release());
  std::thread([&] {
    EXPECT_EQ(Wait(mutant.get(), false, 0), WaitResult::kSuccess);
    EXPECT_TRUE(mutant->Release());
  }).join();
}

TEST(Mutant, AbandonedWhenTheOwnerEndsAndSeenByTheNextWaiterOnly) {
  auto mutant = Mutant::Create(false);
  auto blocker = Event::CreateManualResetEvent(false);
  Fence owned;
  // Starts as a value the test does not expect, so a waiter that never stored its result cannot
  // pass for a success.
  std::atomic<WaitResult> waiter_result{WaitResult::kFailed};
  std::thread owner([&] {
    ASSERT_EQ(Wait(mutant.get(), false, 0), WaitResult::kSuccess);
    ASSERT_EQ(Wait(mutant.get(), false, 0), WaitResult::kSuccess);  // owned twice when it ends
    owned.Signal();
    // Keeps the owner alive, still holding the mutant, until the main thread has seen the next
    // waiter block.
    Wait(blocker.get(), false, 5000);
  });
  owned.Wait();
  // Another thread cannot take it while the owner lives.
  std::thread([&] { EXPECT_EQ(Wait(mutant.get(), false, 0), WaitResult::kTimeout); }).join();
  auto next = Thread::Create({}, [&] {
    waiter_result = Wait(mutant.get(), false, 5000);
    EXPECT_TRUE(mutant->IsOwnedByCurrentThread());
    // The owner ended with two acquisitions. Abandonment drops them all, so the new owner starts
    // from a count of 1 and a single Release frees the mutant.
    EXPECT_EQ(mutant->recursion_count(), 1u);
    EXPECT_TRUE(mutant->Release());
  });
  // The waiter must be asleep before the owner ends; otherwise its wait might merely find a mutant
  // that was abandoned earlier, and the wakeup of a blocked waiter would go untested.
  ASSERT_TRUE(test::WaitUntil([&] { return test::IsAsleep(next->system_id()); }));
  blocker->Set();
  owner.join();
  ASSERT_EQ(Wait(next.get(), false, 5000), WaitResult::kSuccess);
  EXPECT_EQ(waiter_result.load(), WaitResult::kAbandoned);
  // The report is given once; later takers see a plain success.
  EXPECT_EQ(Wait(mutant.get(), false, 0), WaitResult::kSuccess);
  EXPECT_TRUE(mutant->Release());
}

TEST(Mutant, MayBeDestroyedWhileItsOwnerThreadEnds) {
  // The owner's end abandons the mutant while another thread destroys it (a title closing the
  // handle of a mutex that an ending thread still owns): the destruction waits for the
  // abandonment instead of freeing the mutant under it.
  for (int round = 0; round < 2000; ++round) {
    auto mutant = Mutant::Create(false);
    std::atomic<bool> owned{false};
    auto owner = Thread::Create({}, [&] {
      ASSERT_EQ(Wait(mutant.get(), false, 0), WaitResult::kSuccess);
      // Storing the flag is the body's last act, so the owner is already on its way out when the
      // main thread sees it.
      owned = true;
    });
    while (!owned.load()) std::this_thread::yield();
    // A delay of 0 to 299 pauses, different from round to round, moves the destruction across the
    // owner's exit so that it can fall before, during or after the abandonment.
    for (int spin = round % 300; spin > 0; --spin) __builtin_ia32_pause();
    mutant.reset();
    // Also keeps the round's locals, which the body captures by reference, alive until the owner
    // has ended.
    ASSERT_EQ(Wait(owner.get(), false, 5000), WaitResult::kSuccess);
  }
}

TEST(Timer, KindsResetAndSignal) {
  auto manual = Timer::CreateManualResetTimer();
  auto sync = Timer::CreateSynchronizationTimer();
  for (Timer* timer : {manual.get(), sync.get()}) {
    EXPECT_EQ(Wait(timer, false, 0), WaitResult::kTimeout);
    // Signals the timer directly, without arming it, so only the object's own state is tested here
    // and no deadline is involved.
    timer->Signal();
    EXPECT_EQ(Wait(timer, false, 0), WaitResult::kSuccess);
    // The first successful wait consumed the synchronization timer's signal, while the
    // manual-reset timer keeps its own until Reset.
    EXPECT_EQ(Wait(timer, false, 0), timer->is_manual_reset() ? WaitResult::kSuccess : WaitResult::kTimeout);
    EXPECT_TRUE(timer->Reset());
    EXPECT_EQ(Wait(timer, false, 0), WaitResult::kTimeout);
    // Neither timer was ever armed, and Cancel still reports success.
    EXPECT_TRUE(timer->Cancel());
  }
}

TEST(WaitMultiple, AnyReturnsTheLowestSignalledIndex) {
  struct Case {
    std::vector<int> signalled;
    WaitResult result;
    size_t index;
  };
  // With objects 2 and 3 signalled the answer is 2, and with 0 and 3 it is 0: position in the
  // handle array decides. With none signalled the zero timeout ends the wait, and the index is
  // then not compared.
  for (const Case& c : {Case{{2, 3}, WaitResult::kSuccess, 2}, Case{{0, 3}, WaitResult::kSuccess, 0},
                        Case{{3}, WaitResult::kSuccess, 3}, Case{{}, WaitResult::kTimeout, 0}}) {
    std::vector<std::unique_ptr<Event>> events;
    std::vector<WaitHandle*> handles;
    for (int i = 0; i < 4; ++i) {
      events.push_back(Event::CreateManualResetEvent(false));
      handles.push_back(events.back().get());
    }
    for (int i : c.signalled) events[i]->Set();
    // The second argument selects between waiting for any object (false) and for all of them
    // (true).
    const auto got = WaitMultiple(handles, false, false, 0);
    EXPECT_EQ(got.result, c.result);
    if (c.result == WaitResult::kSuccess) {
      EXPECT_EQ(got.index, c.index);
    }
  }
}

TEST(WaitMultiple, AnyGivesTheIndexOfTheObjectSignalledWhileWaiting) {
  auto a = Event::CreateAutoResetEvent(false);
  auto b = Semaphore::Create(0, 5);
  auto c = Event::CreateAutoResetEvent(false);
  WaitHandle* handles[] = {a.get(), b.get(), c.get()};
  // 99 lies outside the three handles, so an index that was never stored cannot be taken for a
  // real one.
  std::atomic<size_t> index{99};
  std::thread waiter([&] {
    const auto got = WaitMultiple(handles, false, false, 2000);
    EXPECT_EQ(got.result, WaitResult::kSuccess);
    index = got.index;
  });
  std::this_thread::sleep_for(20ms);
  c->Set();
  waiter.join();
  EXPECT_EQ(index.load(), 2u);
  // The other objects were not taken, and the waiter left their lists.
  b->Release(1, nullptr);
  EXPECT_EQ(Wait(b.get(), false, 0), WaitResult::kSuccess);
  // The wait-any consumed the auto-reset signal of the object it reported.
  EXPECT_EQ(Wait(c.get(), false, 0), WaitResult::kTimeout);
}

TEST(WaitMultiple, AllTakesNothingUntilEveryObjectIsAvailable) {
  auto event = Event::CreateAutoResetEvent(false);
  auto semaphore = Semaphore::Create(1, 1);
  auto mutant = Mutant::Create(false);
  WaitHandle* handles[] = {event.get(), semaphore.get(), mutant.get()};

  // The event is the one object not available here; the semaphore has a unit and the mutant is
  // free. The zero timeout tests the poll, and the 30 ms call after it tests a wait that really
  // blocks and then has to withdraw.
  EXPECT_EQ(WaitMultiple(handles, true, false, 0).result, WaitResult::kTimeout);
  EXPECT_EQ(WaitMultiple(handles, true, false, 30).result, WaitResult::kTimeout);
  // Nothing was taken: the semaphore count and the free mutant are still there for another thread.
  std::thread([&] {
    EXPECT_EQ(Wait(semaphore.get(), false, 0), WaitResult::kSuccess);
    // Puts the unit back, since the wait-all below needs it.
    semaphore->Release(1, nullptr);
    // This has to be checked from another thread: had the wait-all wrongly kept the mutant, the
    // main thread would own it and could simply acquire it again.
    EXPECT_EQ(Wait(mutant.get(), false, 0), WaitResult::kSuccess);
    EXPECT_TRUE(mutant->Release());
  }).join();

  std::atomic<bool> done{false};
  std::thread waiter([&] {
    EXPECT_EQ(WaitMultiple(handles, true, false, 2000).result, WaitResult::kSuccess);
    // Acquiring through a wait-all makes the waiting thread the owner, so the release belongs on
    // that thread as well. If it ended without releasing, the mutant would be abandoned.
    EXPECT_TRUE(mutant->IsOwnedByCurrentThread());
    EXPECT_TRUE(mutant->Release());
    done = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done.load());
  event->Set();
  waiter.join();
  EXPECT_EQ(Wait(semaphore.get(), false, 0), WaitResult::kTimeout);  // taken by the wait-all
  EXPECT_EQ(Wait(event.get(), false, 0), WaitResult::kTimeout);

  // Bad argument sets.
  WaitHandle* twice[] = {event.get(), event.get()};
  // The same object twice in a wait-all is rejected as an error and not reported as a timeout.
  EXPECT_EQ(WaitMultiple(twice, true, false, 0).result, WaitResult::kFailed);
  // An empty set fails too; it does not count as a wait that is satisfied at once.
  EXPECT_EQ(WaitMultiple(std::span<WaitHandle* const>(), false, false, 0).result, WaitResult::kFailed);
}

TEST(WaitMultiple, AllSeesASignalThatComesWhileItStartsToWait) {
  // Many available objects ahead of one that is not, so that the wait-all spends a while between
  // finding the last object unavailable and sleeping; the setter aims its Set at that stretch.
  constexpr int kAvailable = 47;  // with the engine lock, within the 64 locks ThreadSanitizer tracks
  constexpr int kRounds = 3000;
  std::vector<std::unique_ptr<Semaphore>> semaphores;
  std::vector<WaitHandle*> handles;
  for (int i = 0; i < kAvailable; ++i) {
    semaphores.push_back(Semaphore::Create(1, 1));
    handles.push_back(semaphores.back().get());
  }
  auto last = Event::CreateAutoResetEvent(false);
  handles.push_back(last.get());

  // Both counters start at -1 because round 0 is a real value: the main thread must not take the
  // initial state for a round that was entered or finished.
  std::atomic<int> entering{-1};
  std::atomic<int> finished{-1};
  std::atomic<WaitResult> result{WaitResult::kFailed};
  auto waiter = Thread::Create({}, [&] {
    for (int round = 0; round < kRounds; ++round) {
      while (finished.load() != round - 1) std::this_thread::yield();
      entering.store(round);
      // The result is stored before finished, so once the main thread sees finished reach this
      // round, it reads this round's result.
      result = WaitMultiple(handles, true, false, 2000).result;
      finished.store(round);
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    while (entering.load() != round) std::this_thread::yield();
    // Sweeps the Set over delays of 0 to 399 pauses: round 0 waits 0, round 57 waits 399 and round
    // 58 waits 6.
    for (int spin = (round * 7) % 400; spin > 0; --spin) __builtin_ia32_pause();
    last->Set();
    while (finished.load() != round) std::this_thread::yield();
    // A signal lost between the last check and the sleep would leave the waiter blocked for its
    // full 2000 ms and show up here as a timeout.
    ASSERT_EQ(result.load(), WaitResult::kSuccess) << "round " << round;
    // Returns the unit that the wait-all took from each semaphore. The maximum is 1, so a
    // semaphore whose unit had not been taken would refuse the release and fail the assertion.
    for (auto& semaphore : semaphores) ASSERT_TRUE(semaphore->Release(1, nullptr));
  }
  Wait(waiter.get(), false, kInfinite);
}

TEST(WaitMultiple, AWaitAllThatCannotTakeEverythingIsInvisibleToPolls) {
  // Another thread keeps trying a wait-all that takes the object and then finds the second one
  // unavailable; a poll of the object must find it available every time.
  struct Case {
    const char* name;
    std::unique_ptr<WaitHandle> object;
    // Undoes a successful poll. Each kind needs its own call, and the casts hold because every
    // entry pairs the function with an object of the matching type.
    std::function<void(WaitHandle*)> give_back;
  };
  Case cases[] = {
      {"auto-reset event", Event::CreateAutoResetEvent(true), [](WaitHandle* h) { static_cast<Event*>(h)->Set(); }},
      {"semaphore", Semaphore::Create(1, 1), [](WaitHandle* h) { static_cast<Semaphore*>(h)->Release(1, nullptr); }},
      {"mutant", Mutant::Create(false), [](WaitHandle* h) { static_cast<Mutant*>(h)->Release(); }},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto never = Event::CreateManualResetEvent(false);
    // The object comes first and the event that is never set second, so every wait-all has to fail
    // on the second after finding the first available.
    WaitHandle* pair[] = {c.object.get(), never.get()};
    constexpr int kTries = 20000;
    std::atomic<int> tries{0};
    std::thread wait_all([&] {
      for (; tries.load() < kTries; ++tries) {
        ASSERT_EQ(WaitMultiple(pair, true, false, 0).result, WaitResult::kTimeout);
      }
    });
    int missed = 0;
    while (tries.load() < kTries) {
      // This thread is the only one that can really acquire the object, and it gives it back
      // before the next poll. A failed poll therefore means that it saw the wait-all's attempt
      // halfway through.
      if (Wait(c.object.get(), false, 0) != WaitResult::kSuccess) {
        ++missed;
        // Nothing was acquired, so there is nothing to give back; an extra release could be
        // refused or hide a later miss.
        continue;
      }
      c.give_back(c.object.get());
    }
    wait_all.join();
    EXPECT_EQ(missed, 0);
  }
}

TEST(WaitMultiple, AllWithAnAbandonedMutantReportsAbandoned) {
  auto mutant = Mutant::Create(false);
  auto event = Event::CreateManualResetEvent(true);
  // The thread ends while it owns the mutant, and the join makes sure of that before the wait-all
  // starts.
  std::thread([&] { ASSERT_EQ(Wait(mutant.get(), false, 0), WaitResult::kSuccess); }).join();
  WaitHandle* handles[] = {event.get(), mutant.get()};
  // One abandoned mutant decides the result for the whole set, although the event was signalled
  // normally. The wait still acquired everything, as the Release below confirms.
  EXPECT_EQ(WaitMultiple(handles, true, false, 1000).result, WaitResult::kAbandoned);
  EXPECT_TRUE(mutant->Release());
}

TEST(SignalAndWait, TheWaiterIsWaitingBeforeTheSignalIsSeen) {
  // The other thread reacts to the signal with a Pulse, which only wakes current waiters: the
  // pulse must find the signalling thread already waiting, every time.
  auto signal = Event::CreateAutoResetEvent(false);
  auto wait = Event::CreateAutoResetEvent(false);
  constexpr int kRounds = 200;
  std::thread partner([&] {
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_EQ(Wait(signal.get(), false, 2000), WaitResult::kSuccess);
      // A pulse with nobody waiting is forgotten. If the main thread were not yet registered as a
      // waiter, its wait would miss the pulse and run into the 2000 ms timeout.
      wait->Pulse();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_EQ(SignalAndWait(signal.get(), wait.get(), false, 2000), WaitResult::kSuccess) << i;
  }
  partner.join();

  // A refused signal fails without waiting.
  auto mutant = Mutant::Create(false);
  // Signalling a mutant means releasing it, which is refused because this thread does not own it.
  // With an infinite timeout, any attempt to wait on the unsignalled event would hang the test.
  EXPECT_EQ(SignalAndWait(mutant.get(), wait.get(), false, kInfinite), WaitResult::kFailed);
  auto full = Semaphore::Create(1, 1);
  // The semaphore is already at its maximum of 1, so the release that would signal it is refused.
  EXPECT_EQ(SignalAndWait(full.get(), wait.get(), false, kInfinite), WaitResult::kFailed);
}

TEST(Wait, TimeOutsOfZeroShortAndInfinite) {
  using Clock = std::chrono::steady_clock;
  auto event = Event::CreateManualResetEvent(false);
  struct Case {
    u32 ms;
    std::chrono::milliseconds at_least;
  };
  // Only the lower bound is checked: a wait must not end early, but a busy host may let it end
  // arbitrarily late.
  for (const Case& c : {Case{0, 0ms}, Case{1, 1ms}, Case{30, 30ms}}) {
    const auto start = Clock::now();
    EXPECT_EQ(Wait(event.get(), false, c.ms), WaitResult::kTimeout);
    EXPECT_GE(Clock::now() - start, c.at_least);
  }
  std::thread setter([&] {
    std::this_thread::sleep_for(30ms);
    event->Set();
  });
  EXPECT_EQ(Wait(event.get(), false, kInfinite), WaitResult::kSuccess);
  setter.join();
  // A null handle is reported as a failure, even with a zero timeout.
  EXPECT_EQ(Wait(nullptr, false, 0), WaitResult::kFailed);
}

TEST(Wait, UncontendedPathsMakeNoSystemCall) {
  auto event = Event::CreateAutoResetEvent(false);
  auto mutant = Mutant::Create(false);
  auto semaphore = Semaphore::Create(0, 10);
  // The counter belongs to the calling thread, so futex calls made by other threads do not disturb
  // the comparison.
  const u64 before = detail::CurrentThreadFutexCalls();
  for (int i = 0; i < 100; ++i) {
    event->Set();  // no waiter
    ASSERT_EQ(Wait(event.get(), false, kInfinite), WaitResult::kSuccess);
    ASSERT_EQ(Wait(mutant.get(), false, kInfinite), WaitResult::kSuccess);
    ASSERT_EQ(Wait(mutant.get(), false, kInfinite), WaitResult::kSuccess);  // re-acquire
    ASSERT_TRUE(mutant->Release());
    // Two releases match the two acquisitions, so each round starts again with a free mutant.
    ASSERT_TRUE(mutant->Release());
    ASSERT_TRUE(semaphore->Release(1, nullptr));
    ASSERT_EQ(Wait(semaphore.get(), true, kInfinite), WaitResult::kSuccess);
  }
  // Not one futex call is allowed over 100 rounds of eight operations. The infinite timeouts are
  // no obstacle, since each object is available by the time it is waited for.
  EXPECT_EQ(detail::CurrentThreadFutexCalls(), before);
}

TEST(Wait, SignalsDuringAWaitDoNotShortenIt) {
  using Clock = std::chrono::steady_clock;
  auto event = Event::CreateManualResetEvent(false);
  std::atomic<bool> done{false};
  std::atomic<WaitResult> result{WaitResult::kFailed};
  std::atomic<Clock::rep> waited{0};
  auto thread = Thread::Create({}, [&] {
    // The time is taken inside the waiting thread, so neither thread start-up nor the request
    // loop's sleeps count towards it.
    const auto start = Clock::now();
    result = Wait(event.get(), false, 120);
    waited = (Clock::now() - start).count();
    done = true;
  });
  // Safe-point requests interrupt the futex wait with the suspension signal (EINTR); the predicate
  // refuses, and the wait goes on to its deadline.
  auto refuse = [](uintptr_t, void*) noexcept { return false; };
  // A request about every 2 ms interrupts the 120 ms wait dozens of times. If an interruption
  // ended the wait, the measured time would be too short; if it restarted the full timeout, the
  // wait would not end while requests keep coming, and they stop only when it is done.
  while (!done.load()) {
    thread->SuspendAtSafePoint(refuse, nullptr);
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(result.load(), WaitResult::kTimeout);
  EXPECT_GE(Clock::duration(waited.load()), 120ms);
  // The flag is set shortly before the body returns, so the thread's end is awaited before the
  // locals it captured go out of scope.
  Wait(thread.get(), false, kInfinite);
}

TEST(Fence, EachSignalReleasesOneWaitBeforeOrAfter) {
  Fence fence;
  fence.Signal();
  // Signals are counted: a second one before any wait is kept, whereas an auto-reset event would
  // merge the two into one.
  fence.Signal();
  fence.Wait();
  fence.Wait();  // both remembered
  std::atomic<int> released{0};
  std::thread waiter([&] {
    fence.Wait();
    ++released;
    fence.Wait();
    ++released;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(released.load(), 0);
  // Releases just the first of the waiter's two waits, so the count stops at 1 until the next
  // Signal.
  fence.Signal();
  EXPECT_TRUE(WaitUntil([&] { return released.load() == 1; }));
  fence.Signal();
  waiter.join();
  EXPECT_EQ(released.load(), 2);
}

}  // namespace
}  // namespace kiv::platform
