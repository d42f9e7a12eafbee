#pragma once
// Interfaces of the XBDM module ("kivxbdm") that this module asks for.
#include <span>

#include "kiv/export_body.h"
#include "kiv/interface.h"

namespace kiv::xbdm {

// "kiv::xbdm::IXBDMExports" 1, from the controls object: the bodies of the xbdm.xex exports.
class IXBDMExports : public IInterface {
 public:
  virtual std::span<const ExportBody> GetExportBodies() const = 0;
};

}  // namespace kiv::xbdm
