#pragma once
// Interfaces of the XBDM module ("kivxbdm") that this module asks for.
#include <cstdint>
#include <span>
#include <string_view>

#include "kiv/export_body.h"
#include "kiv/interface.h"

namespace kiv::xbdm {

// From the controls object: the bodies of the xbdm.xex exports.
class IXBDMExports : public IInterface {
 public:
  static constexpr std::string_view kInterfaceName = "kiv::xbdm::IXBDMExports";
  static constexpr std::uint32_t kInterfaceVersion = 1;

  virtual std::span<const ExportBody> GetExportBodies() const = 0;
};

}  // namespace kiv::xbdm
