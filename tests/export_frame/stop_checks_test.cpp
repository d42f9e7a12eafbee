// Where the frame honours a stop request, and the two shared bodies.
#include <gtest/gtest.h>

#include "kernel/modules/export_symbols.h"
#include "kernel/xboxkrnl/export_frame.h"
#include "kernel/xboxkrnl/shared_bodies.h"
#include "support/call_export.h"
#include "support/test_title.h"

// Raises stop requests before or during an export call and checks whether the body ran, what r3
// holds and whether ThreadStop came out. Most tests use a bare CallExport and catch the exception
// through ExpectStop; one runs on a guest thread of a TestTitle, where the stop ends the thread
// instead. The bodies count their runs in g_body_runs, which a test sets to zero before it relies
// on the count.
KIV_DECLARE_IMP(KeLockL2);
KIV_DECLARE_IMP(KeUnlockL2);
KIV_DECLARE_IMP(KeQuerySystemTime);

namespace kiv::kernel::xboxkrnl {
namespace {

using test::CallExport;

int g_body_runs = 0;
// Lets a body reach its caller, since a wrapped function receives guest arguments only. It must
// point at the live CallExport before BodyRequestingStop runs.
CallExport* g_current = nullptr;

u32 Body(u32 value) {
  ++g_body_runs;
  return value + 1;
}
// A stop request that arrives while the body runs.
u32 BodyRequestingStop(u32 value) {
  ++g_body_runs;
  g_current->RequestStop();
  return value + 1;
}

// A body with an out-parameter, so that a call that ran would show in guest memory.
void BodyWriting(be<u64>* out) {
  ++g_body_runs;
  *out = 0x0102030405060708;
}

// Returns the exit code of the stop. A call that returns normally is recorded as a failure and
// gives 0xFFFFFFFF, which differs from the 0 that the callers expect.
u32 ExpectStop(CallExport& call, ppc::PPCFunc* function, u64 r3) {
  try {
    call(function, {r3});
  } catch (const ThreadStop& stop) {
    return stop.exit_code;
  }
  ADD_FAILURE() << "no ThreadStop";
  return 0xFFFFFFFF;
}

TEST(ExportFrameStop, RequestBeforeTheCallSkipsTheBodyAndKeepsR3) {
  CallExport call;
  g_body_runs = 0;
  call.RequestStop();
  EXPECT_EQ(ExpectStop(call, &Wrap<&Body>, 41), 0u);
  EXPECT_EQ(g_body_runs, 0);
  EXPECT_EQ(call.context().r3, 41u);
}

// The lambda never gets past the call, so returned stays false, and the out-parameter must still
// read as the zero it held before.
TEST(ExportFrameStop, OnAGuestThreadAPendingStopEndsTheThreadBeforeAnythingIsWritten) {
  ppc::PPCFunc* const functions[] = {&Wrap<&BodyWriting>, &KIV_IMP(KeQuerySystemTime)};
  for (ppc::PPCFunc* function : functions) {
    test::TestTitle title;
    const u32 out = title.Alloc(8);
    g_body_runs = 0;
    bool returned = false;
    title.Run([&](CallExport& call) {
      call.RequestStop();
      call(function, {out});
      returned = true;
    });
    EXPECT_FALSE(returned) << "the stop unwinds the thread out of the call";
    EXPECT_EQ(g_body_runs, 0);
    EXPECT_EQ(LoadBE<u64>(title.membase() + out), 0u);
  }
}

// The body turns 41 into 42 and r3 already holds 42 when the exception leaves the frame.
TEST(ExportFrameStop, RequestDuringTheBodyThrowsAfterTheResultIsWritten) {
  CallExport call;
  g_current = &call;
  g_body_runs = 0;
  EXPECT_EQ(ExpectStop(call, &Wrap<&BodyRequestingStop>, 41), 0u);
  EXPECT_EQ(g_body_runs, 1);
  EXPECT_EQ(call.context().r3, 42u);
}

TEST(ExportFrameStop, AfterOnlyExportsRunTheirBodyThenThrow) {
  // The spin-lock releases: the lock is always released.
  CallExport call;
  g_body_runs = 0;
  call.RequestStop();
  EXPECT_EQ(ExpectStop(call, &Wrap<&Body, StopChecks::kAfterOnly>, 41), 0u);
  EXPECT_EQ(g_body_runs, 1);
  EXPECT_EQ(call.context().r3, 42u);
}

TEST(ExportFrameStop, BeforeOnlyExportsCheckOnlyBeforeTheBody) {
  CallExport call;
  g_current = &call;
  EXPECT_EQ(call(&Wrap<&BodyRequestingStop, StopChecks::kBeforeOnly>, {41}), 42u);
  // The request made by the previous body is still pending, so this call stops before its body and
  // r3 keeps 7.
  EXPECT_EQ(ExpectStop(call, &Wrap<&Body, StopChecks::kBeforeOnly>, 7), 0u);
  EXPECT_EQ(call.context().r3, 7u);
}

TEST(ExportFrameStop, OnlyBitZeroCountsAndANullFlagPointerNeverStops) {
  CallExport call;
  // 0xFE sets every bit except bit 0, so it must not count as a stop request.
  u8 flag = 0xFE;
  call.context().stop_flag = &flag;
  EXPECT_EQ(call(&Wrap<&Body>, {1}), 2u);
  call.context().stop_flag = nullptr;
  EXPECT_EQ(call(&Wrap<&Body>, {2}), 3u);
}

TEST(SharedBodies, ReturnZeroSetsR3AndNoOpKeepsIt) {
  CallExport call;
  EXPECT_EQ(call(&ReturnZeroExport, {0x1234}), 0u);
  EXPECT_EQ(call(&NoOpExport, {0x1234}), 0x1234u);
  // And the exports that jump to them.
  EXPECT_EQ(call(&KIV_IMP(KeLockL2), {0xFFFFFFFF'00001234}), 0u);
  EXPECT_EQ(call(&KIV_IMP(KeUnlockL2), {0xFFFFFFFF'00001234}), 0xFFFFFFFF'00001234u);
}

// ReturnZeroExport would clear r3, so finding 0x1234 there proves that its check comes first.
TEST(SharedBodies, BothHonourAStopRequestBeforeTouchingR3) {
  for (ppc::PPCFunc* body : {&ReturnZeroExport, &NoOpExport}) {
    CallExport call;
    call.RequestStop();
    EXPECT_EQ(ExpectStop(call, body, 0x1234), 0u);
    EXPECT_EQ(call.context().r3, 0x1234u);
  }
}

}  // namespace
}  // namespace kiv::kernel::xboxkrnl
