#pragma once
// Stand-in for the export bodies of the "kivxam" module: kiv::xam::IXAMExports 1, offered through
// the controls object, with a counting body for every forwarded xam export and title shim
// (call counts by kernel::XamForwardedIndex).
#include "host/standins/standin_exports.h"
#include "kernel/exports/forwarded_lists.h"
#include "kiv/xam.h"

namespace kiv::host {

class StandinXamExports final : public StandinExports<xam::IXAMExports, kernel::kXamForwardedCount> {
 public:
  static constexpr std::string_view kInterfaceName = "kiv::xam::IXAMExports";
  static constexpr u32 kInterfaceVersion = 1;

  StandinXamExports() : StandinExports(kernel::kXamForwardedSymbols) {}
};

}  // namespace kiv::host
