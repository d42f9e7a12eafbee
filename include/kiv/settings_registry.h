#pragma once
// The host's settings service.
#include <cstdint>
#include <expected>

#include "kiv/error.h"
#include "kiv/interface.h"

namespace kiv {

class SettingOwner;

// "kiv::ISettingsRegistry" 1: modules register their sections while attached.
class ISettingsRegistry : public IInterface {
 public:
  virtual std::expected<void, Error> RegisterOwner(SettingOwner& owner) = 0;
  virtual void UnregisterOwner(SettingOwner& owner) = 0;
};

// "kiv::ISettingsRegistryControl" 1, from the controls object: settings of the given scope are
// frozen while a title runs.
class ISettingsRegistryControl : public IInterface {
 public:
  virtual void BeginTitle(std::uint8_t scope) = 0;
  virtual void EndTitle(std::uint8_t scope) = 0;
};

}  // namespace kiv
