// The debugger and fatal-error exports through their guest entries on threads of a test title:
// breaks, thread naming, bug checks, the return to the firmware and the status conversion.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "base/capture_sink.h"
#include "base/platform/debugger.h"
#include "base/status.h"
#include "kernel/modules/export_symbols.h"
#include "kernel/objects/kernel_thread.h"
#include "kernel/title_exit.h"
#include "support/test_title.h"

// Calls the debugger and fatal-error exports from guest threads of a TestTitle and checks the
// traces they leave: the break counter, the captured log, the reasons given to the exit callback,
// thread names and the returned r3. The break counter is read before a call and compared
// afterwards, because only the difference belongs to that call. ExitRecorder and DebuggerForced
// hold their hooks for a scope. Exports that end the title also end the calling thread, so code
// placed after such a call serves as a probe that must not run.
KIV_DECLARE_IMP(DbgBreakPoint);
KIV_DECLARE_IMP(RtlRaiseException);
KIV_DECLARE_IMP(KeBugCheck);
KIV_DECLARE_IMP(KeBugCheckEx);
KIV_DECLARE_IMP(RtlNtStatusToDosError);
KIV_DECLARE_IMP(HalReturnToFirmware);

namespace kiv::test {
namespace {
using kernel::KernelThread;
using kernel::TitleExitReason;

// The exit reasons a title's exit callback saw.
struct ExitRecorder {
  // The callback captures this, so a recorder must not be moved or copied while its guard is
  // alive.
  explicit ExitRecorder(TestTitle& title)
      : guard(title.state().SetTitleExitCallback([this](TitleExitReason reason) { reasons.push_back(reason); })) {}
  // Declared before guard, so the vector exists before the callback is registered and is destroyed
  // after the guard.
  std::vector<TitleExitReason> reasons;
  ScopeGuard guard;
};

// Fixes the answer of platform::IsDebuggerAttached for a scope. The destructor sets nullopt
// instead of the earlier value, so scopes must not be nested: the end of the inner one would drop
// the outer one's answer.
class DebuggerForced {
 public:
  explicit DebuggerForced(bool attached) { platform::SetDebuggerAttachedForTesting(attached); }
  ~DebuggerForced() { platform::SetDebuggerAttachedForTesting(std::nullopt); }
};

TEST(BugCheck, LogsTheStopLineEndsTheTitleWithReason3AndEndsTheCaller) {
  log::CaptureSink sink;
  DebuggerForced debugger(false);
  TestTitle title;
  // Declared after the title, so its guard is destroyed while the title's state still exists.
  ExitRecorder exits(title);
  std::atomic<bool> returned{false};
  const u64 breaks = platform::GetBreakCountForTesting();
  title.Run([&](CallExport& call) {
    // Four extra arguments are passed on purpose. The stop line expected below shows zeros for
    // them, which proves that KeBugCheck uses the code alone.
    call(KIV_IMP(KeBugCheck), {0xDEAD, 1, 2, 3, 4});
    returned = true;
  });
  EXPECT_FALSE(returned) << "the guest caller ends itself";
  // ElementsAre fixes the count as well as the value: a bug check that reported its exit twice
  // would fail.
  EXPECT_THAT(exits.reasons, testing::ElementsAre(TitleExitReason::kBugCheck));
  EXPECT_TRUE(title.state().IsTerminating());
  EXPECT_EQ(platform::GetBreakCountForTesting(), breaks) << "no debugger, no break";
  bool found = false;
  for (const auto& message : sink.Messages()) {
    if (message.text != "*** STOP: 0x0000DEAD (0x00000000, 0x00000000, 0x00000000, 0x00000000)") continue;
    found = true;
    EXPECT_EQ(message.category, "kernel");
    EXPECT_EQ(message.level, log::kError);
  }
  EXPECT_TRUE(found);
}

TEST(BugCheck, ExCarriesItsParametersAndBreaksUnderADebugger) {
  log::CaptureSink sink;
  DebuggerForced debugger(true);
  TestTitle title;
  ExitRecorder exits(title);
  const u64 breaks = platform::GetBreakCountForTesting();
  // The first argument is the stop code and the next four are the parameters, printed in the same
  // order with eight digits each, so 0xC0FFEE appears as 0x00C0FFEE.
  title.Run([&](CallExport& call) { call(KIV_IMP(KeBugCheckEx), {0xC0FFEE, 0x80000000, 0xFFFFFFFF, 0, 0x12345678}); });
  EXPECT_THAT(exits.reasons, testing::ElementsAre(TitleExitReason::kBugCheck));
  EXPECT_EQ(platform::GetBreakCountForTesting(), breaks + 1);
  EXPECT_TRUE(sink.Contains("*** STOP: 0x00C0FFEE (0x80000000, 0xFFFFFFFF, 0x00000000, 0x12345678)"));
}

TEST(ReturnToFirmware, EndsTheTitleWithReason1WhateverTheRoutine) {
  // Each routine gets a title of its own, because the call ends the title it is made in.
  for (const u32 routine : {0u, 1u, 3u, 0xFFFFFFFFu}) {
    log::CaptureSink sink;
    TestTitle title;
    ExitRecorder exits(title);
    std::atomic<bool> returned{false};
    title.Run([&](CallExport& call) {
      call(KIV_IMP(HalReturnToFirmware), {routine});
      returned = true;
    });
    EXPECT_FALSE(returned) << routine;
    EXPECT_THAT(exits.reasons, testing::ElementsAre(TitleExitReason::kReturnToFirmware)) << routine;
    EXPECT_TRUE(sink.Contains("Title requested a return to firmware"));
  }
}

TEST(DebuggerBreaks, BreakPointAndForeignExceptionsBreakOnceAndLeaveR3) {
  TestTitle title;
  title.Run([&](CallExport& call) {
    const u32 record = call.base();
    call.Store<u32>(record, 0xE06D7363);  // a C++ throw
    const std::vector<std::pair<ppc::PPCFunc*, u32>> cases = {
        {KIV_IMP(DbgBreakPoint), 0x5555}, {KIV_IMP(RtlRaiseException), record}, {KIV_IMP(RtlRaiseException), 0}};
    for (const auto& [entry, r3] : cases) {
      const u64 breaks = platform::GetBreakCountForTesting();
      // The entry must leave r3 as it was: 0x5555 goes in and comes back. The last row passes 0 as
      // the record address and must still count one break.
      EXPECT_EQ(call(entry, {r3}), r3);
      EXPECT_EQ(platform::GetBreakCountForTesting(), breaks + 1) << r3;
    }
    // A record that cannot be read is a break too, never a host fault.
    const u64 breaks = platform::GetBreakCountForTesting();
    call(KIV_IMP(RtlRaiseException), {0x00001000});
    EXPECT_EQ(platform::GetBreakCountForTesting(), breaks + 1);
  });
}

TEST(DebuggerBreaks, AttachedAnswerCanBeForced) {
  {
    DebuggerForced debugger(true);
    EXPECT_TRUE(platform::IsDebuggerAttached());
  }
  {
    DebuggerForced debugger(false);
    EXPECT_FALSE(platform::IsDebuggerAttached());
  }
}

// Writes a naming record and its name into the call's scratch block and raises it.
struct NamingCase {
  const char* what;
  std::string name;      // the name bytes (a zero follows)
  // Needed besides an empty name, because a null address is a different case: it logs a message of
  // its own and renames nothing.
  bool null_name;        // name address 0
  u32 type;              // information word 0
  u32 thread_id;         // 0 = the calling thread's id; 1 = the other thread's
  std::optional<std::string> expected_calling;  // the calling thread's new name, none = unchanged
  std::optional<std::string> expected_other;
};

TEST(ThreadNaming, RenamesThroughTheDebuggersException) {
  // Longer than the 256 bytes that are kept, so the table can show the cut.
  const std::string long_name(300, 'n');
  const std::vector<NamingCase> cases = {
      {"tab replaced", "Render\tThread", false, 0x1000, 0xFFFFFFFF, "Render?Thread", std::nullopt},
      {"high and control bytes replaced, 0x7F kept", "a\xC3\x7F\x01z", false, 0x1000, 0xFFFFFFFF, "a?\x7F?z",
       std::nullopt},
      {"300 bytes cut to 256", long_name, false, 0x1000, 0xFFFFFFFF, std::string(256, 'n'), std::nullopt},
      {"null name", "", true, 0x1000, 0xFFFFFFFF, std::nullopt, std::nullopt},
      {"word 0 not 0x1000", "Ignored", false, 0x1001, 0xFFFFFFFF, std::nullopt, std::nullopt},
      {"unknown thread id", "Nobody", false, 0x1000, 0x7FFFFFF0, std::nullopt, std::nullopt},
      {"own id", "Self", false, 0x1000, 0, "Self", std::nullopt},
      {"another thread", "Worker", false, 0x1000, 1, std::nullopt, "Worker"},
  };
  for (const NamingCase& test : cases) {
    log::CaptureSink sink;
    TestTitle title;
    std::promise<KernelThread*> other_started;
    std::promise<void> release_other;
    std::shared_future<void> released = release_other.get_future().share();
    // Starts a second thread that hands out its KernelThread pointer and then stays parked on the
    // future, so it is alive while it is renamed and while its name is read.
    const u32 other = title.Start([&](CallExport&) {
      other_started.set_value(KernelThread::GetCallingThread());
      released.wait();
    });
    ASSERT_NE(other, 0u);
    // Blocks until the second thread has run far enough to publish itself; its old name is then
    // read before anything is raised.
    KernelThread* other_thread = other_started.get_future().get();
    const std::string other_before = other_thread->GetName();
    title.Run([&](CallExport& call) {
      KernelThread* self = KernelThread::GetCallingThread();
      const std::string before = self->GetName();
      const u32 record = call.base();
      // The record's last field used here ends at 0x20, so a name at 0x100 cannot overlap it.
      const u32 name = record + 0x100;
      std::memcpy(call.Host(name), test.name.data(), test.name.size());
      // memcpy copies only the name's own bytes, so the terminating zero is written separately.
      call.Host(name)[test.name.size()] = 0;
      // The ids are known only at run time, so 0 and 1 in the table are replaced here. Other
      // values go through unchanged, among them 0xFFFFFFFF, which the table expects to name the
      // calling thread.
      const u32 id = test.thread_id == 0   ? self->GetThreadID()
                     : test.thread_id == 1 ? other_thread->GetThreadID()
                                           : test.thread_id;
      // This code in the first word selects naming instead of a break. The words at 0x14, 0x18 and
      // 0x1C carry the type, the name's address and the thread id.
      call.Store<u32>(record, 0x406D1388);
      call.Store<u32>(record + 0x14, test.type);
      call.Store<u32>(record + 0x18, test.null_name ? 0 : name);
      call.Store<u32>(record + 0x1C, id);
      const u64 breaks = platform::GetBreakCountForTesting();
      EXPECT_EQ(call(KIV_IMP(RtlRaiseException), {record}), record) << test.what;
      EXPECT_EQ(platform::GetBreakCountForTesting(), breaks) << test.what << ": naming is no break";
      const std::string after = self->GetName();
      if (test.expected_calling) {
        // The stored name gets the thread's handle in eight hex digits: Self on a handle of 0x10
        // would read "Self (00000010)". The log line below has the bare name and the id in
        // decimal.
        EXPECT_EQ(after, fmt::format("{} ({:08X})", *test.expected_calling, self->GetHandle())) << test.what;
        EXPECT_TRUE(sink.Contains(fmt::format("SetThreadName({}, {})", self->GetThreadID(), *test.expected_calling)))
            << test.what;
      } else {
        EXPECT_EQ(after, before) << test.what;
      }
    });
    if (test.expected_other) {
      EXPECT_EQ(other_thread->GetName(), fmt::format("{} ({:08X})", *test.expected_other, other_thread->GetHandle()));
    } else {
      // Also covers the rows that rename the calling thread: the other one must keep its name.
      EXPECT_EQ(other_thread->GetName(), other_before) << test.what;
    }
    if (test.null_name) {
      EXPECT_TRUE(sink.Contains("SetThreadName called with null name_ptr"));
    }
    // Must come before Join, since the parked thread cannot end until the future is ready.
    release_other.set_value();
    title.Join(other);
  }
}

TEST(ThreadNaming, AnUnreadableNameChangesNothing) {
  TestTitle title;
  title.Run([&](CallExport& call) {
    KernelThread* self = KernelThread::GetCallingThread();
    const std::string before = self->GetName();
    const u32 record = call.base();
    call.Store<u32>(record, 0x406D1388);
    call.Store<u32>(record + 0x14, 0x1000);
    call.Store<u32>(record + 0x18, 0x00001000);  // not mapped
    call.Store<u32>(record + 0x1C, 0xFFFFFFFF);
    call(KIV_IMP(RtlRaiseException), {record});
    EXPECT_EQ(self->GetName(), before);
  });
}

TEST(StatusConversion, PublishedErrorCodesAndTheTrace) {
  // Pairs of status and expected error code. The last rows are statuses without a match, which all
  // give 317.
  const std::vector<std::pair<u32, u32>> cases = {
      {0x00000000, 0},    {0x00000103, 997}, {0x80000005, 234}, {0x80000006, 18},   {0xC0000001, 31},
      {0xC0000005, 998},  {0xC0000008, 6},   {0xC000000D, 87},  {0xC0000017, 8},    {0xC0000022, 5},
      {0xC0000034, 2},    {0xC0000035, 183}, {0xC000003A, 3},   {0xC00000BB, 50},   {0xC0000225, 1168},
      {0xC0000263, 127},  {0xC0000262, 182}, {0xC0000135, 126}, {0xC000009D, 1167}, {0x12345678, 317},
      {0xFFFFFFFF, 317},  {0xC0000000, 317},
  };
  log::CaptureSink sink;
  TestTitle title;
  title.Run([&](CallExport& call) {
    for (const auto& [status, error] : cases) {
      // Checks the host function directly and then the guest entry, so a fault in passing the
      // argument or result can be told from a wrong conversion.
      EXPECT_EQ(kernel::xboxkrnl::RtlNtStatusToDosError(status), error) << std::hex << status;
      EXPECT_EQ(call(KIV_IMP(RtlNtStatusToDosError), {status}), error) << std::hex << status;
    }
  });
  EXPECT_TRUE(sink.Contains("RtlNtStatusToDosError status=0xc0000225 -> 1168"));
}

}  // namespace
}  // namespace kiv::test
