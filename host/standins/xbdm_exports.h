#pragma once
// Stand-in for the export bodies of the "kivxbdm" module: kiv::xbdm::IXBDMExports 1, offered
// through the controls object, with a counting body for every xbdm.xex export (call counts by
// kernel::XbdmForwardedIndex).
#include "host/standins/standin_exports.h"
#include "kernel/exports/forwarded_lists.h"
#include "kiv/xbdm.h"

namespace kiv::host {

class StandinXbdmExports final : public StandinExports<xbdm::IXBDMExports, kernel::kXbdmForwardedCount> {
 public:
  StandinXbdmExports() : StandinExports(kernel::kXbdmForwardedSymbols) {}
};

}  // namespace kiv::host
