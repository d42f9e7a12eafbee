#include "kernel/xboxkrnl/shared_bodies.h"

#include "kernel/xboxkrnl/export_frame.h"

namespace kiv::kernel::xboxkrnl {
namespace {

u32 ReturnZero() { return 0; }
void DoNothing() {}

}  // namespace

void ReturnZeroExport(ppc::PPCContext& ctx, u8* membase) { Wrap<&ReturnZero>(ctx, membase); }
void NoOpExport(ppc::PPCContext& ctx, u8* membase) { Wrap<&DoNothing>(ctx, membase); }

}  // namespace kiv::kernel::xboxkrnl

using kiv::kernel::xboxkrnl::NoOpExport;
using kiv::kernel::xboxkrnl::ReturnZeroExport;

KIV_WRAPPED_EXPORT(FscGetCacheElementCount, ReturnZeroExport)
KIV_WRAPPED_EXPORT(FscSetCacheElementCount, ReturnZeroExport)
KIV_WRAPPED_EXPORT(KeLockL2, ReturnZeroExport)
KIV_WRAPPED_EXPORT(KiApcNormalRoutineNop, ReturnZeroExport)
KIV_WRAPPED_EXPORT(VdCallGraphicsNotificationRoutines, ReturnZeroExport)
KIV_WRAPPED_EXPORT(VdEnableDisableClockGating, ReturnZeroExport)
KIV_WRAPPED_EXPORT(VdRetrainEDRAM, ReturnZeroExport)
KIV_WRAPPED_EXPORT(VdRetrainEDRAMWorker, ReturnZeroExport)
KIV_WRAPPED_EXPORT(VdSetDisplayMode, ReturnZeroExport)
KIV_WRAPPED_EXPORT(VdSetDisplayModeOverride, ReturnZeroExport)
KIV_WRAPPED_EXPORT(XUsbcamCreate, ReturnZeroExport)
KIV_WRAPPED_EXPORT(XUsbcamGetState, ReturnZeroExport)
KIV_WRAPPED_EXPORT(XAudioEnableDucker, ReturnZeroExport)

KIV_WRAPPED_EXPORT(KeEnableFpuExceptions, NoOpExport)
KIV_WRAPPED_EXPORT(KeUnlockL2, NoOpExport)
KIV_WRAPPED_EXPORT(VdSetSystemCommandBufferGpuIdentifierAddress, NoOpExport)
KIV_WRAPPED_EXPORT(VdShutdownEngines, NoOpExport)
