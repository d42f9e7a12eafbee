#pragma once
// Interfaces of the XAM module ("kivxam") that this module asks for.
#include <cstdint>
#include <span>
#include <string_view>

#include "kiv/export_body.h"
#include "kiv/interface.h"

namespace kiv::xam {

// From the controls object: the bodies of the forwarded xam.xex exports.
class IXAMExports : public IInterface {
 public:
  static constexpr std::string_view kInterfaceName = "kiv::xam::IXAMExports";
  static constexpr std::uint32_t kInterfaceVersion = 1;

  virtual std::span<const ExportBody> GetExportBodies() const = 0;
};

class IXAMLanguage;
class IXAMTitleLifecycle;
class IXAMTitleServices;
class IContentManager;
class IAchievementManager;

}  // namespace kiv::xam
