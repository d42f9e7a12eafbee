// Ending a title: the wait for each thread against a test clock, and the title-terminate
// notifications in priority order on the Kernel Dispatch thread.
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "base/capture_sink.h"
#include "base/endian.h"
#include "kernel/memory/guest_memory.h"
#include "kernel/objects/dispatcher.h"
#include "kernel/title_runtime.h"
#include "title_host.h"

namespace kiv::test {
namespace {

using kernel::ThreadExitWaiter;
using kernel::TitleRuntime;

// A thread that ends at `end_ms` of a clock that moves only when the waiter waits or pumps.
struct FakeThread {
  u64 now = 0;
  u64 end_ms;
  // When false, the pump callback declines and leaves the clock alone, so time passes only through
  // the wait callback.
  bool pumps = false;
  // Clock readings at each forced stop, which let a test check the timing as well as the count.
  std::vector<u64> forced;
  std::vector<u32> pumped;

  // The callbacks capture this object by pointer, so it must stay in place for as long as the
  // waiter is used.
  ThreadExitWaiter Waiter() {
    return ThreadExitWaiter{
        [this] { return now; },
        [this](u32 ms) {
          if (!pumps) return false;
          pumped.push_back(ms);
          now += ms;
          return true;
        },
        [this](u32 ms) {
          // The clock moves before the end is checked: with end_ms at 12, a 5 ms wait from 10
          // reaches 15 and reports the thread as ended.
          now += ms;
          return now >= end_ms;
        },
        [this] { forced.push_back(now); },
        [] { return true; },
    };
  }
};

TEST(WaitForThreadExit, AtTimeoutZeroEveryFiveMillisecondPassWarnsAndForces) {
  log::CaptureSink sink;
  FakeThread thread{.end_ms = 12};
  kernel::WaitForThreadExit(0, "still running", thread.Waiter());
  // With no timeout the first forced stop comes at 0, before any waiting. Passes at 5 and 10
  // follow, and the next wait reaches 15, past the end at 12.
  EXPECT_EQ(thread.forced, (std::vector<u64>{0, 5, 10}));
  EXPECT_EQ(sink.Count("still running"), 3u);
}

TEST(WaitForThreadExit, TheWarningRepeatsWhenTheForcedPassesAddUpToTheTimeout) {
  log::CaptureSink sink;
  FakeThread thread{.end_ms = 48};
  kernel::WaitForThreadExit(20, "still running", thread.Waiter());
  // The first warning comes with the forced stop at 20. Four passes of 5 ms add up to the timeout
  // again, so the second comes at 40. The wait from 45 reaches 50, past the end at 48.
  EXPECT_EQ(thread.forced, (std::vector<u64>{20, 25, 30, 35, 40, 45}));
  EXPECT_EQ(sink.Count("still running"), 2u);
}

TEST(WaitForThreadExit, AThreadThatEndsInTimeIsNeitherWarnedNorForced) {
  log::CaptureSink sink;
  FakeThread thread{.end_ms = 7};
  kernel::WaitForThreadExit(20, "still running", thread.Waiter());
  EXPECT_TRUE(thread.forced.empty());
  EXPECT_FALSE(sink.Contains("still running"));
}

TEST(WaitForThreadExit, AnAttachedUIIsPumpedInTwoMillisecondSlices) {
  FakeThread thread{.end_ms = 100, .pumps = true};
  kernel::WaitForThreadExit(5, "still running", thread.Waiter());
  ASSERT_FALSE(thread.pumped.empty());
  EXPECT_EQ(thread.pumped.front(), 2u);
  // A timeout of 5 ms does not divide into slices of 2, so a shorter slice is allowed. The first
  // forced stop must still fall at exactly 5.
  for (u32 ms : thread.pumped) EXPECT_LE(ms, 2u);
  EXPECT_EQ(thread.forced.front(), 5u);
}

TEST(WaitForThreadExit, AThreadWithoutAHostThreadAfterAForcedStopIsDone) {
  FakeThread thread{.end_ms = 1000};
  ThreadExitWaiter waiter = thread.Waiter();
  // The clock would need to reach 1000 for the thread to end by itself. With no host thread left,
  // the waiter returns after the one forced stop at 10.
  waiter.has_host_thread = [] { return false; };
  kernel::WaitForThreadExit(10, "still running", waiter);
  EXPECT_EQ(thread.forced, (std::vector<u64>{10}));
}

// Records which registration each notification routine ran for.
std::mutex g_ran_mutex;
std::vector<u32> g_ran;

// Register r3 carries the first argument of a guest call, here the address of the registration.
// The lock is needed because the routine runs on the dispatch thread, not the test's own.
void Notification(ppc::PPCContext& context, u8*) {
  std::lock_guard lock(g_ran_mutex);
  g_ran.push_back(static_cast<u32>(context.r3));
}

constexpr u32 kCode = 0x82000000;
constexpr u32 kRoutine = kCode + 0x40;

class TerminateNotificationTest : public ::testing::Test {
 protected:
  // The host is attached and the timeout set before the runtime is built. The record of calls is
  // global and outlives a fixture, so it is emptied for each test.
  void SetUp() override {
    host_.Attach();
    host_.Set("runtime", "terminate_timeout_ms", "5000");
    image_.code_start = kCode;
    image_.code_size = 0x1000;
    image_.image_start = kCode;
    image_.image_size = 0x10000;
    image_.mappings = mappings_;
    runtime_.emplace(image_);
    auto loaded = runtime_->Load();
    ASSERT_TRUE(loaded) << loaded.error().message;
    g_ran.clear();
  }
  void TearDown() override {
    // The runtime is destroyed while the module is still attached; detaching first would pull the
    // host from under it.
    runtime_.reset();
    host_.Detach();
  }

  // Builds the 8-byte guest record: routine address at offset 0, signed priority at offset 4, both
  // big-endian. The returned guest address also identifies the registration in the recorded calls.
  u32 Register(s32 priority) {
    auto record = runtime_->GetGuestMemory().Allocate(8, 8, kernel::GuestProtect::kReadWrite,
                                                      kernel::GuestHeap::kSystem);
    EXPECT_TRUE(record);
    u8 bytes[8];
    StoreBE<u32>(bytes, kRoutine);
    StoreBE<s32>(bytes + 4, priority);
    EXPECT_TRUE(runtime_->GetGuestMemory().CopyTo(*record, bytes));
    runtime_->GetState().RegisterTitleTerminateNotification(*record);
    return *record;
  }

  TitleHost host_;
  const ppc::PPCFunctionMapping mappings_[2] = {{kRoutine, &Notification}, {0, nullptr}};
  ppc::PPCImage image_;
  std::optional<TitleRuntime> runtime_;
};

TEST_F(TerminateNotificationTest, RunHighestPriorityFirstAndStableAmongEquals) {
  // The dispatcher has to run before the title ends, or the notifications are dropped without
  // being called.
  kernel::StartDPCQueue(*runtime_);
  const u32 first_five = Register(5);
  const u32 ten = Register(10);
  const u32 second_five = Register(5);
  const u32 negative = Register(-1);
  log::CaptureSink sink;
  runtime_->GetTitleExit().TerminateTitle();
  // Registered as 5, 10, 5, -1. The two fives keep their registration order, and -1 comes last
  // only if priorities compare as signed; as unsigned it would be the largest. Reading the list
  // straight away relies on TerminateTitle returning after the routines have run.
  EXPECT_EQ(g_ran, (std::vector<u32>{ten, first_five, second_five, negative}));
  EXPECT_TRUE(sink.Contains("TitleRuntime::TerminateTitle"));
  EXPECT_TRUE(sink.Contains(fmt::format("Title terminate notification {:08X} with registration {:08X}", kRoutine, ten)));
  EXPECT_TRUE(runtime_->GetState().GetTitleTerminateNotifications().empty());
  EXPECT_TRUE(runtime_->GetState().IsTerminating());
}

TEST_F(TerminateNotificationTest, WithoutARunningDispatcherTheyAreDropped) {
  Register(5);
  runtime_->GetTitleExit().TerminateTitle();
  EXPECT_TRUE(g_ran.empty());
  // The list is emptied even though no routine ran.
  EXPECT_TRUE(runtime_->GetState().GetTitleTerminateNotifications().empty());
}

TEST_F(TerminateNotificationTest, AnUnreadableRegistrationIsSkipped) {
  kernel::StartDPCQueue(*runtime_);
  // Registering the bad address is accepted, and it must not keep the readable record after it
  // from running.
  runtime_->GetState().RegisterTitleTerminateNotification(0x00001000);  // no page there
  const u32 readable = Register(1);
  runtime_->GetTitleExit().TerminateTitle();
  EXPECT_EQ(g_ran, (std::vector<u32>{readable}));
}

TEST_F(TerminateNotificationTest, ExitLatchesTheReasonOnceThenTerminates) {
  std::vector<kernel::TitleExitReason> reasons;
  // The guard holds the subscription until the test ends. It is declared after the vector, so it
  // is destroyed first and the handler cannot outlive what it writes to.
  ScopeGuard guard = runtime_->OnTitleExit([&](kernel::TitleExitReason reason) { reasons.push_back(reason); });
  runtime_->GetTitleExit().ExitTitle(kernel::TitleExitReason::kReturnToFirmware);
  // A second exit with another reason must not reach the handler; the first reason stands.
  runtime_->GetTitleExit().ExitTitle(kernel::TitleExitReason::kBugCheck);
  EXPECT_EQ(reasons, (std::vector<kernel::TitleExitReason>{kernel::TitleExitReason::kReturnToFirmware}));
}

}  // namespace
}  // namespace kiv::test
