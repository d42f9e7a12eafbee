#pragma once
// The host's settings service.
#include <cstdint>
#include <expected>
#include <string_view>

#include "kiv/error.h"
#include "kiv/interface.h"

namespace kiv {

class SettingOwner;

// Modules register their sections while attached.
class ISettingsRegistry : public IInterface {
 public:
  static constexpr std::string_view kInterfaceName = "kiv::ISettingsRegistry";
  static constexpr std::uint32_t kInterfaceVersion = 1;

  virtual std::expected<void, Error> RegisterOwner(SettingOwner& owner) = 0;
  virtual void UnregisterOwner(SettingOwner& owner) = 0;
};

// From the controls object: settings of the given scope are frozen while a title runs.
class ISettingsRegistryControl : public IInterface {
 public:
  static constexpr std::string_view kInterfaceName = "kiv::ISettingsRegistryControl";
  static constexpr std::uint32_t kInterfaceVersion = 1;

  virtual void BeginTitle(std::uint8_t scope) = 0;
  virtual void EndTitle(std::uint8_t scope) = 0;
};

}  // namespace kiv
