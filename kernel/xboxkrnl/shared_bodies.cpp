/*
 * Gives a group of kernel exports one of two trivial bodies, picked by the macro lines at the end.
 * Each body is an empty host function run through Wrap, so a call still goes through the common
 * export frame although it has no work to do. No state is kept, and no export here reads its
 * arguments.
 */
#include "kernel/xboxkrnl/shared_bodies.h"

#include "kernel/xboxkrnl/export_frame.h"

namespace kiv::kernel::xboxkrnl {
namespace {

// The return type decides what the guest sees: u32 makes Wrap put a result in r3, while void below
// leaves r3 alone.
u32 ReturnZero() { return 0; }
void DoNothing() {}

}  // namespace

void ReturnZeroExport(ppc::PPCContext& ctx, u8* membase) { Wrap<&ReturnZero>(ctx, membase); }
void NoOpExport(ppc::PPCContext& ctx, u8* membase) { Wrap<&DoNothing>(ctx, membase); }

}  // namespace kiv::kernel::xboxkrnl

using kiv::kernel::xboxkrnl::NoOpExport;
using kiv::kernel::xboxkrnl::ReturnZeroExport;

KIV_SHARED_BODY_EXPORT(FscGetCacheElementCount, ReturnZeroExport)
KIV_SHARED_BODY_EXPORT(FscSetCacheElementCount, ReturnZeroExport)
KIV_SHARED_BODY_EXPORT(KeLockL2, ReturnZeroExport)
KIV_SHARED_BODY_EXPORT(KiApcNormalRoutineNop, ReturnZeroExport)
KIV_SHARED_BODY_EXPORT(VdCallGraphicsNotificationRoutines, ReturnZeroExport)
KIV_SHARED_BODY_EXPORT(VdEnableDisableClockGating, ReturnZeroExport)
KIV_SHARED_BODY_EXPORT(VdRetrainEDRAM, ReturnZeroExport)
KIV_SHARED_BODY_EXPORT(VdRetrainEDRAMWorker, ReturnZeroExport)
KIV_SHARED_BODY_EXPORT(VdSetDisplayMode, ReturnZeroExport)
KIV_SHARED_BODY_EXPORT(VdSetDisplayModeOverride, ReturnZeroExport)
KIV_SHARED_BODY_EXPORT(XUsbcamCreate, ReturnZeroExport)
KIV_SHARED_BODY_EXPORT(XUsbcamGetState, ReturnZeroExport)
KIV_SHARED_BODY_EXPORT(XAudioEnableDucker, ReturnZeroExport)

KIV_SHARED_BODY_EXPORT(KeEnableFpuExceptions, NoOpExport)
KIV_SHARED_BODY_EXPORT(KeUnlockL2, NoOpExport)
KIV_SHARED_BODY_EXPORT(VdSetSystemCommandBufferGpuIdentifierAddress, NoOpExport)
KIV_SHARED_BODY_EXPORT(VdShutdownEngines, NoOpExport)
