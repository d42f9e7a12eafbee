// The structured-exception support of the run-time library has nothing to do for translated code:
// each call reports itself as a warning on "kernel", every time, and leaves the registers alone.
#include "kernel/log_categories.h"
#include "kernel/xboxkrnl/export_frame.h"

namespace kiv::kernel::xboxkrnl {
namespace {

void RtlCaptureContext() noexcept { log::Write(g_kernel_log, log::kWarning, "unimplemented: RtlCaptureContext"); }
void RtlUnwind() noexcept { log::Write(g_kernel_log, log::kWarning, "unimplemented: RtlUnwind"); }
void CSpecificHandler() noexcept { log::Write(g_kernel_log, log::kWarning, "unimplemented: __C_specific_handler"); }

}  // namespace
}  // namespace kiv::kernel::xboxkrnl

KIV_WRAPPED_EXPORT(RtlCaptureContext, kiv::kernel::xboxkrnl::RtlCaptureContext)
KIV_WRAPPED_EXPORT(RtlUnwind, kiv::kernel::xboxkrnl::RtlUnwind)
KIV_WRAPPED_EXPORT(__C_specific_handler, kiv::kernel::xboxkrnl::CSpecificHandler)
