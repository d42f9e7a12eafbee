// The module's Start binds the body lists that the controls offer, xam first, and its Stop undoes
// exactly what Start bound.
#include <gtest/gtest.h>

#include "base/capture_sink.h"
#include "host/standins/xam_exports.h"
#include "host/standins/xbdm_exports.h"
#include "kernel/exports/forwarding_slots.h"
#include "kernel/exports/forwarding_thunks.h"
#include "support/module_host.h"
#include "support/call_export.h"

namespace kiv::kernel {
namespace {

using host::StandinXamExports;
using host::StandinXbdmExports;
using test::ModuleHost;

constexpr const char* kXamMissing = "__imp__XamGetCurrentTitleId was called and the kivxam module has no body for it";

// The controls are given the addresses of these members, so the tests call Stop and Detach before
// the object goes out of scope.
struct Offered {
  StandinXamExports xam;
  StandinXbdmExports xbdm;

  // Called before AttachAndControl, so the interfaces are already on offer when the module is
  // handed its controls.
  void OfferTo(ModuleHost& h, bool offer_xam, bool offer_xbdm) {
    if (offer_xam) h.controls.Add<xam::IXAMExports>(&xam);
    if (offer_xbdm) h.controls.Add<xbdm::IXBDMExports>(&xbdm);
  }
};

TEST(ModuleStart, BindsBothListsAndStopUnbindsThem) {
  ModuleHost h;
  Offered offered;
  offered.OfferTo(h, true, true);
  StandinXamExports::ResetCallCounts();
  StandinXbdmExports::ResetCallCounts();
  h.AttachAndControl();
  ASSERT_TRUE(ModuleHost::Module().Start());

  // Created after Start, so it holds only what the calls below cause.
  log::CaptureSink sink;
  test::CallExport call;
  call.FillWithPattern();
  call.Invoke(&__imp__XamGetCurrentTitleId);
  call.Invoke(&kivshim_XMemCpy);
  call.Invoke(&__imp__DmWalkLoadedModules);
  EXPECT_EQ(StandinXamExports::CallCount(kXamImp_XamGetCurrentTitleId), 1u);
  EXPECT_EQ(StandinXamExports::CallCount(kXamShim_XMemCpy), 1u);
  EXPECT_EQ(StandinXbdmExports::CallCount(kXbdm_DmWalkLoadedModules), 1u);
  EXPECT_TRUE(sink.Messages().empty());

  ModuleHost::Module().Stop();
  // A value that no stub returns, so the answer checked below must have been written by the call
  // after Stop.
  call.context().r3 = 5;
  call.Invoke(&__imp__XamGetCurrentTitleId);
  call.Invoke(&__imp__DmWalkLoadedModules);
  EXPECT_EQ(StandinXamExports::CallCount(kXamImp_XamGetCurrentTitleId), 1u);
  EXPECT_EQ(StandinXbdmExports::CallCount(kXbdm_DmWalkLoadedModules), 1u);
  EXPECT_EQ(sink.Count(kXamMissing), 1u);
  EXPECT_EQ(call.context().r3, 0x94FC8960u);  // the default stub answers again
  ModuleHost::Module().Detach();
}

// Start does not roll back: when the second bind fails, the first stays usable, and Stop is still
// needed to clear it.
TEST(ModuleStart, AFailedXbdmBindLeavesTheXamBindingInForceUntilStop) {
  ModuleHost h;
  Offered offered;
  // Drops the record registered last, DmGetDebuggerConnection, which is the name the error must
  // give.
  offered.xbdm.bodies().pop_back();
  offered.OfferTo(h, true, true);
  StandinXamExports::ResetCallCounts();
  h.AttachAndControl();

  auto started = ModuleHost::Module().Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code, 12);
  EXPECT_EQ(started.error().message, "kivxbdm has no body for the export __imp__DmGetDebuggerConnection");

  test::CallExport call;

  call.FillWithPattern();
  call.Invoke(&__imp__XamGetCurrentTitleId);
  EXPECT_EQ(StandinXamExports::CallCount(kXamImp_XamGetCurrentTitleId), 1u);
  for (const auto& slot : g_xbdm_forwarding_slots) EXPECT_EQ(slot.bound_body.load(), nullptr) << slot.name;

  // Stop is called although Start failed, and it must still release the xam bodies.
  ModuleHost::Module().Stop();
  for (const auto& slot : g_xam_forwarding_slots) EXPECT_EQ(slot.body.load(), nullptr) << slot.name;
  ModuleHost::Module().Detach();
}

// The first xam record is CloseHandle, so appending it again makes a repeat. The xbdm list is
// complete and would bind, so its empty slots show that Start ended at the xam error.
TEST(ModuleStart, AFailedXamBindEndsStartBeforeXbdm) {
  ModuleHost h;
  Offered offered;
  offered.xam.bodies().push_back(offered.xam.bodies().front());
  offered.OfferTo(h, true, true);
  h.AttachAndControl();
  auto started = ModuleHost::Module().Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "kivxam has two bodies for __imp__CloseHandle");
  for (const auto& slot : g_xbdm_forwarding_slots) EXPECT_EQ(slot.bound_body.load(), nullptr) << slot.name;
  ModuleHost::Module().Stop();
  ModuleHost::Module().Detach();
}

// An interface that is not offered is no error: Start succeeds and leaves that module's slots
// empty.
TEST(ModuleStart, OnlyTheOfferedInterfaceIsBound) {
  ModuleHost h;
  Offered offered;
  offered.OfferTo(h, false, true);
  h.AttachAndControl();
  ASSERT_TRUE(ModuleHost::Module().Start());
  for (const auto& slot : g_xam_forwarding_slots) EXPECT_EQ(slot.body.load(), nullptr) << slot.name;
  EXPECT_EQ(g_xbdm_forwarding_slots[kXbdm_DmGo].bound_body.load(), offered.xbdm.bodies()[kXbdm_DmGo].body);
  ModuleHost::Module().Stop();
  EXPECT_EQ(g_xbdm_forwarding_slots[kXbdm_DmGo].bound_body.load(), nullptr);
  ModuleHost::Module().Detach();
}

}  // namespace
}  // namespace kiv::kernel
