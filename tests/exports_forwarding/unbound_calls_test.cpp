// Forwarded exports called while no body is bound: the xam report on every call, the xbdm default
// stubs with their once-flags, and the two stubs that answer with a value.
#include <gtest/gtest.h>

#include "base/capture_sink.h"
#include "host/standins/xam_exports.h"
#include "host/standins/xbdm_exports.h"
#include "kernel/exports/forwarding.h"
#include "kernel/exports/forwarding_slots.h"
#include "kernel/exports/forwarding_thunks.h"
#include "kernel/log_categories.h"
#include "support/call_export.h"

namespace kiv::kernel {
namespace {

using test::CallExport;

// Three calls must give three reports, as a xam thunk has no once-flag. It also sets no return
// value, so the guest finds r3 and every other register as it left them. The cases cover imports
// and shims alike.
TEST(UnboundXam, EveryCallIsReportedAndChangesNothing) {
  struct Case {
    ppc::PPCFunc* thunk;
    const char* message;
  };
  const Case cases[] = {
      {&__imp__XamAlloc, "__imp__XamAlloc was called and the kivxam module has no body for it"},
      {&__imp__CloseHandle, "__imp__CloseHandle was called and the kivxam module has no body for it"},
      {&kivshim_ReadFile, "kivshim_ReadFile was called and the kivxam module has no body for it"},
      {&kivshim_lstrlenA, "kivshim_lstrlenA was called and the kivxam module has no body for it"},
  };
  for (const Case& c : cases) {
    // A new sink for each case keeps the count of three separate from the other thunks' reports.
    log::CaptureSink sink;
    CallExport call;
    call.FillWithPattern();
    const auto before = call.TakeSnapshot();
    for (int i = 0; i < 3; ++i) call.Invoke(c.thunk);
    EXPECT_TRUE(call.ContextEquals(before)) << c.message;
    EXPECT_TRUE(call.ScratchEquals(before)) << c.message;
    const auto messages = sink.Messages();
    ASSERT_EQ(messages.size(), 3u) << c.message;
    for (const auto& m : messages) {
      EXPECT_EQ(m.category, "kernel");
      EXPECT_EQ(m.level, log::kError);
      EXPECT_EQ(m.text, c.message);
    }
  }
}

// Clears the error bit alone, so the silence can only come from the level mask.
TEST(UnboundXam, NothingIsWrittenWhileTheLevelIsDisabled) {
  log::CaptureSink sink;
  g_kernel_log.SetLevelMask(0xFFFF & ~(1u << log::kError));
  CallExport call;
  call.FillWithPattern();
  call.Invoke(&__imp__XamUserGetXUID);
  // The log is global, so the mask is restored before the check; otherwise later tests would lose
  // their error reports.
  g_kernel_log.SetLevelMask(0xFFFF);
  EXPECT_TRUE(sink.Messages().empty());
}

// The once-flag belongs to the stub and not to the binding. Binding a body and removing it brings
// the same stub back with its flag still set, so the third call is silent.
TEST(UnboundXbdm, DefaultStubReportsOnlyItsFirstCallEvenAcrossAnUnbind) {
  log::CaptureSink sink;
  CallExport call;
  call.FillWithPattern();
  const auto before = call.TakeSnapshot();
  call.Invoke(&__imp__DmAllocatePool);
  call.Invoke(&__imp__DmAllocatePool);
  EXPECT_TRUE(call.ContextEquals(before));

  host::StandinXbdmExports xbdm;
  ASSERT_TRUE(BindXbdmExports(xbdm.GetExportBodies()));
  UnbindXbdmExports();
  call.Invoke(&__imp__DmAllocatePool);
  EXPECT_TRUE(call.ContextEquals(before));

  EXPECT_EQ(sink.Count("unimplemented export __imp__DmAllocatePool"), 1u);
  // Stops the test if the sink is empty, since the next line reads element 0.
  ASSERT_EQ(sink.Messages().size(), 1u);
  // Default stubs report under "cpu", whereas the xam thunks report under "kernel".
  EXPECT_EQ(sink.Messages()[0].category, "cpu");

  // Another stub's flag is its own.
  call.Invoke(&__imp__DmAllocatePoolWithTag);
  EXPECT_EQ(sink.Count("unimplemented export __imp__DmAllocatePoolWithTag"), 1u);
}

// The answer is given on every call, but the report only on the first, so eight calls leave four
// messages. The two neighbours with similar names write nothing to r3, which shows that the answer
// is tied to the exact export.
TEST(UnboundXbdm, TwoStubsAnswerWithAValueOnEveryCall) {
  log::CaptureSink sink;
  struct Case {
    ppc::PPCFunc* thunk;
    const char* symbol;
    bool writes_r3;
    // Used only when writes_r3 is set; otherwise r3 is expected to keep its old contents.
    u64 value;
  };
  const Case cases[] = {
      {&__imp__DmWalkLoadedModules, "__imp__DmWalkLoadedModules", true, 0x94FC8960},
      {&__imp__DmRegisterCommandProcessorEx, "__imp__DmRegisterCommandProcessorEx", true, 0},
      {&__imp__DmWalkLoadedModulesEx, "__imp__DmWalkLoadedModulesEx", false, 0},
      {&__imp__DmRegisterCommandProcessor, "__imp__DmRegisterCommandProcessor", false, 0},
  };
  for (const Case& c : cases) {
    for (int i = 0; i < 2; ++i) {
      // A fresh call state each time, so the second round cannot pass on an answer left over from
      // the first.
      CallExport call;
      call.FillWithPattern();
      call.context().r3 = 0xFFFFFFFF'FFFFFFFFull;  // a zero-extended answer must clear the high half
      auto expected = call.TakeSnapshot();
      // For the stub that answers 0, r3 has to go from all ones to zero, so a stub that wrote
      // nothing would fail.
      if (c.writes_r3) expected.context.r3 = c.value;
      call.Invoke(c.thunk);
      EXPECT_TRUE(call.ContextEquals(expected)) << c.symbol << " r3=" << std::hex << call.context().r3;
    }
  }
  EXPECT_EQ(sink.Count("unimplemented export __imp__DmWalkLoadedModules: returning 0x94fc8960"), 1u);
  EXPECT_EQ(sink.Count("unimplemented export __imp__DmRegisterCommandProcessorEx: returning 0x0"), 1u);
  EXPECT_EQ(sink.Count("unimplemented export __imp__DmWalkLoadedModulesEx"), 1u);
  EXPECT_EQ(sink.Count("unimplemented export __imp__DmRegisterCommandProcessor"), 1u);
  EXPECT_EQ(sink.Messages().size(), 4u);
}

// Binding checks names and not bodies, so a null body is accepted. The thunk then finds nothing to
// jump to and takes the unbound path: a report for xam, the default stub for xbdm.
TEST(NullBodies, ASlotBoundToNullBehavesAsUnbound) {
  host::StandinXamExports xam;
  xam.bodies()[kXamImp_XamAlloc].body = nullptr;
  xam.bodies()[kXamShim_XMemCpy].body = nullptr;
  host::StandinXbdmExports xbdm;
  xbdm.bodies()[kXbdm_DmWalkLoadedModules].body = nullptr;
  ASSERT_TRUE(BindXamExports(xam.GetExportBodies()));
  ASSERT_TRUE(BindXbdmExports(xbdm.GetExportBodies()));

  log::CaptureSink sink;
  CallExport call;
  call.FillWithPattern();
  const auto before = call.TakeSnapshot();
  call.Invoke(&__imp__XamAlloc);
  call.Invoke(&kivshim_XMemCpy);
  // Checked before the xbdm call, because that stub changes r3 and the snapshot would no longer
  // match.
  EXPECT_TRUE(call.ContextEquals(before));
  EXPECT_EQ(sink.Count("__imp__XamAlloc was called and the kivxam module has no body for it"), 1u);
  EXPECT_EQ(sink.Count("kivshim_XMemCpy was called and the kivxam module has no body for it"), 1u);

  call.Invoke(&__imp__DmWalkLoadedModules);
  // FillWithPattern left something else in r3, so this value shows that the default stub ran.
  EXPECT_EQ(call.context().r3, 0x94FC8960u);
  EXPECT_EQ(sink.Count("unimplemented export __imp__DmWalkLoadedModules: returning 0x94fc8960"), 1u);

  // Their neighbours reached the stand-in bodies.
  call.Invoke(&__imp__XamAllocEx);
  EXPECT_EQ(host::StandinXamExports::CallCount(kXamImp_XamAllocEx), 1u);
  UnbindXamExports();
  UnbindXbdmExports();
}

}  // namespace
}  // namespace kiv::kernel
