#pragma once
// The host's settings registry: sections registered by the modules, values set by text with their
// range enforced, and load-time settings frozen while a title runs.
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/settings/setting.h"
#include "kiv/settings_registry.h"

namespace kiv::host {

class SettingsRegistry : public ISettingsRegistry, public ISettingsRegistryControl {
 public:
  std::expected<void, Error> RegisterOwner(SettingOwner& owner) override;
  void UnregisterOwner(SettingOwner& owner) override;
  void BeginTitle(std::uint8_t scope) override;
  void EndTitle(std::uint8_t scope) override;

  // Parses, range-checks, commits and notifies; a refused value leaves the staged value unchanged.
  std::expected<void, Error> Set(std::string_view section, std::string_view key, std::string_view text);
  // Back to the built-in default (layer 0).
  std::expected<void, Error> Reset(std::string_view section, std::string_view key);
  std::expected<std::string, Error> Render(std::string_view section, std::string_view key) const;

  bool IsRegistered(std::string_view section) const;
  std::vector<std::string> Sections() const;

 protected:
  virtual std::expected<void, Error> Admit(SettingOwner& owner);

 private:
  std::expected<SettingBase*, Error> Find(std::string_view section, std::string_view key) const;

  mutable std::mutex mutex_;
  std::map<std::string, SettingOwner*, std::less<>> owners_;
  std::multiset<std::uint8_t> frozen_scopes_;
};

// A registry for tests: records every registration in order and refuses the sections it is told to.
class RecordingSettingsRegistry final : public SettingsRegistry {
 public:
  void Refuse(std::string section) { refused_.insert(std::move(section)); }
  void UnregisterOwner(SettingOwner& owner) override;
  void BeginTitle(std::uint8_t scope) override;
  void EndTitle(std::uint8_t scope) override;

  // "register title", "unregister kernel", "begin 3", ...
  const std::vector<std::string>& Calls() const { return calls_; }

 protected:
  std::expected<void, Error> Admit(SettingOwner& owner) override;

 private:
  std::set<std::string, std::less<>> refused_;
  std::vector<std::string> calls_;
};

}  // namespace kiv::host
