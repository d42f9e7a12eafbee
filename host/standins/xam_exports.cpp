/*
 * Forwards the list of xam export bodies and their call counts to one shared RecordingExportBodies
 * instantiation.
 */
#include "host/standins/xam_exports.h"

#include "host/standins/recording_export_bodies.h"

namespace kiv::host {
namespace {
// Never defined, since it serves only as a template argument.
struct XamTag;
using XamBodies = RecordingExportBodies<XamTag, kernel::kXamForwardedCount>;
}  // namespace

StandinXamExports::StandinXamExports() : bodies_(XamBodies::MakeList(kernel::kXamForwardedSymbols)) {}

u64 StandinXamExports::CallCount(std::size_t index) noexcept { return XamBodies::CallCount(index); }
void StandinXamExports::ResetCallCounts() noexcept { XamBodies::ResetCallCounts(); }

}  // namespace kiv::host
