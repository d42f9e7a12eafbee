#pragma once
// Interfaces of the XAM module ("kivxam") that this module asks for.
#include <cstdint>
#include <span>

#include "kiv/export_body.h"
#include "kiv/interface.h"

namespace kiv::xam {

// "kiv::xam::IXAMExports" 1, from the controls object: the bodies of the forwarded xam.xex exports.
class IXAMExports : public IInterface {
 public:
  virtual std::span<const ExportBody> GetExportBodies() const = 0;
};

class IXAMLanguage;
class IXAMTitleLifecycle;
class IXAMTitleServices;
class IContentManager;
class IAchievementManager;

}  // namespace kiv::xam
