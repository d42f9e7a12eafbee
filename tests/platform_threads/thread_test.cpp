// Host threads: start, suspension at start, names, ids, priority, end signal and self-release.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/platform/event.h"
#include "base/platform/fence.h"
#include "base/platform/thread.h"
#include "base/platform/wait.h"
#include "base/thread_stop.h"
#include "support/platform_wait_helpers.h"

namespace kiv::platform {
namespace {

using namespace std::chrono_literals;
using test::WaitUntil;

// Reads the kernel's copy of the name through /proc, which is separate from the string
// Thread::name() returns. Once the thread has gone the file no longer opens, getline extracts
// nothing, and the result is an empty string.
std::string HostNameOf(u32 tid) {
  std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

TEST(Thread, StartsSuspendedUntilResumedAndIsSignalledWhenItEnds) {
  std::atomic<bool> ran{false};
  auto thread = Thread::Create({.stack_size = 256 * 1024, .create_suspended = true}, [&] { ran = true; });
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(thread->system_id(), 0u);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(Wait(thread.get(), false, 0), WaitResult::kTimeout);
  EXPECT_TRUE(thread->Resume());
  EXPECT_EQ(Wait(thread.get(), false, 2000), WaitResult::kSuccess);
  EXPECT_TRUE(ran.load());
  EXPECT_TRUE(thread->has_ended());
  EXPECT_EQ(Wait(thread.get(), false, 0), WaitResult::kSuccess);  // stays signalled
  EXPECT_TRUE(thread->Resume());                                   // nothing to resume is success
}

TEST(Thread, EveryThreadGetsAnAlternateSignalStack) {
  std::atomic<bool> enabled{false};
  auto thread = Thread::Create({}, [&] {
    stack_t current{};
    // Passing null as the new stack only queries the current one. The query covers the calling
    // thread alone, so it has to run inside the body.
    enabled = sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE);
  });
  ASSERT_EQ(Wait(thread.get(), false, 2000), WaitResult::kSuccess);
  EXPECT_TRUE(enabled.load());
}

// An exception that leaves a thread's entry function would normally terminate the process, so a
// successful wait shows that ThreadStop was caught around the body.
TEST(Thread, ThreadStopEndsTheBodyNormally) {
  auto thread = Thread::Create({}, [] { throw ThreadStop{5}; });
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(Wait(thread.get(), false, 2000), WaitResult::kSuccess);
}

TEST(Thread, NamesAreCutTo15BytesForTheHost) {
  struct Case {
    std::string name;
    std::string host;
  };
  Fence done;
  Fence proceed;
  // The body blocks on proceed so that the thread, and with it its /proc entry, still exists while
  // the loop renames it from outside.
  auto thread = Thread::Create({}, [&] {
    proceed.Wait();
    done.Signal();
  });
  ASSERT_NE(thread, nullptr);
  // Linux keeps 15 bytes of name plus a terminator, so the second name is cut right after "(F8".
  // In the last one the two-byte character starts at byte 15; half of it would be invalid UTF-8,
  // so the cut moves back to 14 bytes.
  for (const Case& c : {Case{"Short", "Short"}, Case{"XThread1A2B (F8000010)", "XThread1A2B (F8"},
                        Case{"Exactly15Bytes!", "Exactly15Bytes!"}, Case{"Audio Workers \xC3\xA9", "Audio Workers "}}) {
    thread->SetName(c.name);
    EXPECT_EQ(thread->name(), c.name);
    EXPECT_EQ(HostNameOf(thread->system_id()), c.host) << c.name;
  }
  proceed.Signal();
  done.Wait();
}

TEST(Thread, CallingThreadAndIds) {
  EXPECT_EQ(Thread::GetCallingThread(), nullptr);
  EXPECT_EQ(GetCallerSystemThreadID(), static_cast<u32>(gettid()));
  EXPECT_EQ(GetCallerThreadID(), GetCallerSystemThreadID());  // until one is set
  std::atomic<Thread*> seen{nullptr};
  std::atomic<u32> seen_system_id{0};
  std::atomic<u32> seen_caller_id{0};
  auto thread = Thread::Create({}, [&] {
    seen = Thread::GetCallingThread();
    seen_system_id = GetCallerSystemThreadID();
    SetCallerThreadID(0xF8000010);
    seen_caller_id = GetCallerThreadID();
  });
  ASSERT_EQ(Wait(thread.get(), false, 2000), WaitResult::kSuccess);
  EXPECT_EQ(seen.load(), thread.get());
  EXPECT_EQ(seen_system_id.load(), thread->system_id());
  EXPECT_EQ(seen_caller_id.load(), 0xF8000010u);
}

TEST(Thread, RegisteredForeignThreadsGetAThreadObject) {
  std::thread([] {
    RegisterCurrentThread();
    // Registering the same thread a second time must be harmless.
    RegisterCurrentThread();
    Thread* self = Thread::GetCallingThread();
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(self->system_id(), GetCallerSystemThreadID());
    SetCurrentThreadName("Title Monitor");
    EXPECT_EQ(HostNameOf(self->system_id()), "Title Monitor");
  }).join();
}

TEST(Thread, PriorityReadsBackTheStepThatWasSetEvenWhenRefused) {
  Fence proceed;
  auto thread = Thread::Create({.initial_priority = 1}, [&] { proceed.Wait(); });
  EXPECT_EQ(thread->priority(), 1);
  for (s32 step : {2, -2, 0, -1}) {
    thread->SetPriority(step);
    EXPECT_EQ(thread->priority(), step);
  }
  // A step above the range is clamped: 7 reads back as 2.
  thread->SetPriority(7);
  EXPECT_EQ(thread->priority(), 2);
  thread->SetAffinityMask(1);  // a refusal would be ignored either way
  proceed.Signal();
  EXPECT_EQ(Wait(thread.get(), false, 2000), WaitResult::kSuccess);
}

TEST(Thread, CpuTimeAdvances) {
  const auto before = GetCurrentThreadCPUTime();
  // Volatile keeps the compiler from removing the loop, which has to burn CPU time; sleeping would
  // not advance this clock.
  volatile u64 sink = 0;
  for (int i = 0; i < 20'000'000; ++i) sink = sink + i;
  EXPECT_GT(GetCurrentThreadCPUTime(), before);
}

TEST(Thread, AThreadMayReleaseItsOwnObject) {
  Fence finished;
  std::unique_ptr<Thread> owned;
  Fence created;
  auto thread = Thread::Create({.create_suspended = true}, [&] {
    created.Wait();
    owned.reset();  // destroys the object of the running thread, on that thread
    EXPECT_EQ(Thread::GetCallingThread(), nullptr);
    finished.Signal();
  });
  ASSERT_NE(thread, nullptr);
  Thread* raw = thread.get();
  owned = std::move(thread);
  // The order matters: owned must hold the object before the body resets it, and created is
  // signalled only after Resume has returned, so the object is not destroyed while Resume still
  // runs on it.
  raw->Resume();
  created.Signal();
  // No Thread object is left to wait on, so the fence marks the end of the body's work and keeps
  // the captured locals alive until then.
  finished.Wait();
}

TEST(Thread, ASuspendedThreadThatIsNeverResumedDoesNotRunWhenReleased) {
  std::atomic<bool> ran{false};
  auto thread = Thread::Create({.create_suspended = true}, [&] { ran = true; });
  // Destroying the object must not start the body as a way of letting the host thread finish.
  thread.reset();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ran.load());
}

}  // namespace
}  // namespace kiv::platform
