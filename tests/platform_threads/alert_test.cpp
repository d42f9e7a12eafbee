// Host callbacks queued to a thread: the pending mark, alertable waits and sleeps, socket waits.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/platform/event.h"
#include "base/platform/fence.h"
#include "base/platform/thread.h"
#include "base/platform/wait.h"
#include "support/platform_wait_helpers.h"

namespace kiv::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A thread that runs `step` whenever the test releases it, reporting each result.
struct Worker {
  Fence go;
  Fence done;
  // A plain field, handed over by the fences: it is written before go.Signal() and read by the
  // worker after go.Wait(), so it may change only while no step is running.
  std::function<WaitResult()> step;
  std::atomic<WaitResult> result{WaitResult::kFailed};
  std::atomic<bool> quit{false};
  std::atomic<bool> stepping{false};
  // Declared last because the body may start at once and uses the fields above, which must be
  // constructed by then.
  std::unique_ptr<Thread> thread = Thread::Create({}, [this] {
    for (;;) {
      // The tests count on callbacks not running while the worker is parked here: they queue some
      // between steps and expect the next step to find them pending.
      go.Wait();
      if (quit) return;
      stepping = true;
      result = step();
      stepping = false;
      done.Signal();
    }
  });
  WaitResult Run(std::function<WaitResult()> s) {
    step = std::move(s);
    go.Signal();
    done.Wait();
    return result;
  }
  // Needs a Finish() before the next Run() or StartAsync(), or step would be replaced while the
  // worker may still be using it.
  void StartAsync(std::function<WaitResult()> s) {
    step = std::move(s);
    go.Signal();
  }
  // True once the step runs and the thread sleeps in it.
  bool AsleepInStep() {
    // Both conditions are needed: the worker also sleeps in go.Wait() between steps, and stepping
    // turns true before the wait inside the step has begun.
    return test::WaitUntil(
        [&] { return stepping.load() && test::IsAsleep(thread->system_id()); });
  }
  WaitResult Finish() {
    done.Wait();
    return result;
  }
  // quit is set before the signal so that the woken worker sees it and returns; waiting for the
  // thread keeps the fields alive until it has ended.
  ~Worker() {
    quit = true;
    go.Signal();
    Wait(thread.get(), false, kInfinite);
  }
};

TEST(Alert, QueuedBeforeTheWaitEndsTheNextAlertableWaitOnly) {
  Worker worker;
  auto event = Event::CreateManualResetEvent(true);  // signalled: the callbacks still come first
  std::atomic<int> ran{0};
  worker.thread->QueueUserCallback([&] { ++ran; });
  worker.thread->QueueUserCallback([&] { ++ran; });
  // A non-alertable wait neither runs nor clears them.
  EXPECT_EQ(worker.Run([&] { return Wait(event.get(), false, 0); }), WaitResult::kSuccess);
  EXPECT_EQ(ran.load(), 0);
  // One wait runs both callbacks, taking ran from 0 to 2, and reports them although the event is
  // signalled.
  EXPECT_EQ(worker.Run([&] { return Wait(event.get(), true, kInfinite); }), WaitResult::kUserCallback);
  EXPECT_EQ(ran.load(), 2);
  // With nothing pending any more, the same alertable wait now reports the event.
  EXPECT_EQ(worker.Run([&] { return Wait(event.get(), true, 0); }), WaitResult::kSuccess);
}

TEST(Alert, QueuedDuringAnAlertableWaitEndsItForEveryKindOfWait) {
  auto event = Event::CreateAutoResetEvent(false);
  auto other = Event::CreateAutoResetEvent(false);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  struct Case {
    const char* name;
    std::function<WaitResult()> wait;
  };
  WaitHandle* pair[] = {event.get(), other.get()};
  const Case cases[] = {
      {"Wait", [&] { return Wait(event.get(), true, kInfinite); }},
      {"WaitMultiple any", [&] { return WaitMultiple(pair, false, true, kInfinite).result; }},
      {"WaitMultiple all", [&] { return WaitMultiple(pair, true, true, kInfinite).result; }},
      {"SignalAndWait", [&] { return SignalAndWait(other.get(), event.get(), true, kInfinite); }},
      {"AlertableSleep", [&] { return AlertableSleep(std::chrono::seconds(10)); }},
      {"WaitSockets",
       [&] {
         pollfd socket{fds[0], POLLIN, 0};
         return WaitSockets(std::span(&socket, 1), true, kInfinite);
       }},
  };
  Worker worker;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SignalAndWait sets this event and no thread consumes it, so without the reset it could
    // satisfy a later wait on the pair.
    other->Reset();
    std::atomic<bool> ran{false};
    worker.StartAsync(c.wait);
    // Queuing only once the worker sleeps makes the callback interrupt a wait in progress, not one
    // that finds it pending on entry.
    ASSERT_TRUE(worker.AsleepInStep());
    worker.thread->QueueUserCallback([&] { ran = true; });
    EXPECT_EQ(worker.Finish(), WaitResult::kUserCallback);
    EXPECT_TRUE(ran.load());
  }
  close(fds[0]);
  close(fds[1]);
}

TEST(Alert, ANonAlertableWaitKeepsWaitingAndTheMarkStays) {
  Worker worker;
  auto event = Event::CreateManualResetEvent(false);
  std::atomic<bool> ran{false};
  // Taken before the step starts, so the measured time covers the full 80 ms wait.
  const auto start = Clock::now();
  worker.StartAsync([&] { return Wait(event.get(), false, 80); });
  ASSERT_TRUE(worker.AsleepInStep());
  worker.thread->QueueUserCallback([&] { ran = true; });
  EXPECT_EQ(worker.Finish(), WaitResult::kTimeout);
  EXPECT_GE(Clock::now() - start, 80ms);
  EXPECT_FALSE(ran.load());
  // Plain sleeps do not consume it either.
  worker.Run([] {
    SleepFor(1ms);
    return WaitResult::kSuccess;
  });
  // The callback queued during the first step has outlasted its time-out and the plain sleep, and
  // ends this sleep early.
  EXPECT_EQ(worker.Run([] { return AlertableSleep(std::chrono::seconds(5)); }), WaitResult::kUserCallback);
  EXPECT_TRUE(ran.load());
}

TEST(Alert, NoCallbackIsLostBetweenACheckAndAWait) {
  // The worker checks a flag and then waits alertably; the test queues right around the check.
  Worker worker;
  // Never signalled, so a lost callback would show up as kTimeout after 5000 ms.
  auto never = Event::CreateManualResetEvent(false);
  for (int round = 0; round < 300; ++round) {
    std::atomic<int> ran{0};
    worker.StartAsync([&] { return Wait(never.get(), true, 5000); });
    // Rounds 0, 3, 6 and so on queue at once and the others yield first, which varies how far the
    // worker has got towards its wait.
    if (round % 3) std::this_thread::yield();
    worker.thread->QueueUserCallback([&] { ++ran; });
    ASSERT_EQ(worker.Finish(), WaitResult::kUserCallback) << round;
    ASSERT_EQ(ran.load(), 1);
  }
}

TEST(WaitSockets, ReadyTimeoutAndBadDescriptor) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  pollfd socket{fds[0], POLLIN, 0};
  EXPECT_EQ(WaitSockets(std::span(&socket, 1), true, 20), WaitResult::kTimeout);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  EXPECT_EQ(WaitSockets(std::span(&socket, 1), true, kInfinite), WaitResult::kSuccess);
  EXPECT_TRUE(socket.revents & POLLIN);
  // The byte was never read, so the socket is still ready and even a zero time-out succeeds.
  EXPECT_EQ(WaitSockets(std::span(&socket, 1), false, 0), WaitResult::kSuccess);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace kiv::platform
