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
  StandinXamExports() : StandinExports(kernel::kXamForwardedSymbols) {}
};

}  // namespace kiv::host
