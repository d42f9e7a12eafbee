#include "host/standins/xbdm_exports.h"

#include <array>

#include "host/standins/recording_export_bodies.h"

namespace kiv::host {
namespace {

struct XbdmTag;
using XbdmBodies = RecordingExportBodies<XbdmTag, kernel::kXbdmForwardedCount>;

constexpr std::array<std::string_view, kernel::kXbdmForwardedCount> SymbolNames() {
  std::array<std::string_view, kernel::kXbdmForwardedCount> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = kernel::kXbdmForwardedExports[i].symbol;
  return names;
}

}  // namespace

StandinXbdmExports::StandinXbdmExports() : bodies_(XbdmBodies::MakeList(SymbolNames())) {}

u64 StandinXbdmExports::CallCount(std::size_t index) noexcept { return XbdmBodies::CallCount(index); }
void StandinXbdmExports::ResetCallCounts() noexcept { XbdmBodies::ResetCallCounts(); }

}  // namespace kiv::host
