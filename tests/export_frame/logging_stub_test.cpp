// The logging stubs of unimplemented exports: one report per stub, no register touched, no stop.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "base/capture_sink.h"
#include "kernel/modules/export_symbols.h"
#include "support/call_export.h"

// Calls stubs of unimplemented exports through CallExport and checks both what they log and what
// they leave alone. A CaptureSink made before the calls collects the messages, so the tests can
// count reports and compare their text. The last test turns to the guest state: it fills registers
// and scratch memory with noise, takes a snapshot and compares against it after each stub.
KIV_DECLARE_IMP(DbgPrompt);
KIV_DECLARE_IMP(NtDeleteFile);
KIV_DECLARE_IMP(XamShowMessageBox);
KIV_DECLARE_IMP(Refresh);
KIV_DECLARE_IMP(Refresh_0);

namespace kiv::kernel {
namespace {

using test::CallExport;

TEST(LoggingStub, ReportsOnceHoweverOftenItIsCalled) {
  log::CaptureSink sink;
  CallExport call;
  for (int i = 0; i < 3; ++i) call(&KIV_IMP(DbgPrompt), {0x1234});
  call(&KIV_IMP(NtDeleteFile));
  call(&KIV_IMP(DbgPrompt));
  auto messages = sink.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].category, "cpu");
  EXPECT_EQ(messages[0].text, "unimplemented export __imp__DbgPrompt");
  EXPECT_EQ(messages[1].text, "unimplemented export __imp__NtDeleteFile");
}

// Refresh is a prefix of Refresh_0, so a count of 1 for it also shows that whole texts are
// compared: a substring match would find 2.
TEST(LoggingStub, XamStubsReportTheirOwnSuffixedNames) {
  log::CaptureSink sink;
  CallExport call;
  call(&KIV_IMP(Refresh_0));
  call(&KIV_IMP(Refresh));
  call(&KIV_IMP(XamShowMessageBox));
  call(&KIV_IMP(Refresh_0));
  EXPECT_EQ(sink.Count("unimplemented export __imp__Refresh_0"), 1u);
  EXPECT_EQ(sink.Count("unimplemented export __imp__Refresh"), 1u);
  EXPECT_EQ(sink.Count("unimplemented export __imp__XamShowMessageBox"), 1u);
}

TEST(LoggingStub, LeavesEveryRegisterAndGuestMemoryAsTheGuestPassedThem) {
  CallExport call;
  // The fixed seed gives the same noise on each run, so a failure can be repeated.
  std::mt19937_64 random(7);
  auto* bytes = reinterpret_cast<u8*>(&call.context());
  // Fill the whole register file except the stop-flag pointer with noise.
  for (size_t i = 0; i < offsetof(ppc::PPCContext, stop_flag); ++i) bytes[i] = static_cast<u8>(random());
  call.context().r3 = 0x1234;
  call.RequestStop();  // a stub makes no stop check
  u8* scratch = call.Host(call.base());
  for (size_t i = 0; i < CallExport::kScratchSize; ++i) scratch[i] = static_cast<u8>(random());

  // Taken after the noise and the stop request, so a difference can only come from the stubs.
  const CallExport::Snapshot before = call.TakeSnapshot();
  for (ppc::PPCFunc* stub : {&KIV_IMP(DbgPrompt), &KIV_IMP(XamShowMessageBox)}) {
    call.Invoke(stub);
    EXPECT_TRUE(call.ContextEquals(before));
  }
  EXPECT_EQ(call.context().r3, 0x1234u);
  EXPECT_TRUE(call.ScratchEquals(before));
}

}  // namespace
}  // namespace kiv::kernel
