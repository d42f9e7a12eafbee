/*
 * Maps section names to the owners that modules register, and reads or changes their settings
 * through text. Set and Reset look the setting up under the mutex through Find, then release it to
 * parse, commit, set the layer and notify, in that order. BeginTitle and EndTitle freeze and
 * release a scope, which Set consults before it touches a value. The recording subclass notes the
 * calls that modules make and can refuse a section through Admit.
 */
#include "host/standins/settings_registry.h"

#include <fmt/format.h>

namespace kiv::host {

std::expected<void, Error> SettingsRegistry::Admit(SettingOwner&) { return {}; }

std::expected<void, Error> SettingsRegistry::RegisterOwner(SettingOwner& owner) {
  if (auto admitted = Admit(owner); !admitted) return admitted;
  std::lock_guard lock(mutex_);
  // The section name is copied but the owner is only borrowed, so it must unregister before it is
  // destroyed. emplace leaves an existing entry alone, so the first owner of a section keeps it.
  auto [it, inserted] = owners_.emplace(std::string(owner.GetSection()), &owner);
  if (!inserted) return std::unexpected(Error(2, fmt::format("settings section \"{}\" is already registered", owner.GetSection())));
  return {};
}

void SettingsRegistry::UnregisterOwner(SettingOwner& owner) {
  std::lock_guard lock(mutex_);
  auto it = owners_.find(owner.GetSection());
  // The pointer is compared so that an owner refused as a duplicate cannot remove the one that
  // holds the section.
  if (it != owners_.end() && it->second == &owner) owners_.erase(it);
}

void SettingsRegistry::BeginTitle(std::uint8_t scope) {
  std::lock_guard lock(mutex_);
  frozen_scopes_.insert(scope);
}

void SettingsRegistry::EndTitle(std::uint8_t scope) {
  std::lock_guard lock(mutex_);
  // Erases one entry by iterator, because erasing by value would drop every equal one. After
  // BeginTitle(3) twice and EndTitle(3) once, scope 3 is still frozen.
  if (auto it = frozen_scopes_.find(scope); it != frozen_scopes_.end()) frozen_scopes_.erase(it);
}

// The caller must hold mutex_. It is not recursive, so locking it again here would deadlock.
std::expected<SettingBase*, Error> SettingsRegistry::Find(std::string_view section, std::string_view key) const {
  auto it = owners_.find(section);
  SettingBase* setting = it == owners_.end() ? nullptr : it->second->Find(key);
  if (!setting) return std::unexpected(Error(10, fmt::format("no setting {}.{}", section, key)));
  return setting;
}

std::expected<void, Error> SettingsRegistry::Set(std::string_view section, std::string_view key, std::string_view text) {
  SettingBase* setting;
  {
    std::lock_guard lock(mutex_);
    auto found = Find(section, key);
    if (!found) return std::unexpected(found.error());
    setting = *found;
    const u8 scope = setting->GetConstraints().scope;
    // Scope 0 marks a setting that can change at any time, even if 0 is in the frozen set.
    if (scope != 0 && frozen_scopes_.contains(scope)) {
      return std::unexpected(Error(6, fmt::format("{}.{} takes effect only when a title loads", section, key)));
    }
  }
  const SettingConstraints& limits = setting->GetConstraints();
  if (limits.has_minimum || limits.has_maximum) {
    // The range is tested on a separate parse, before the setting sees the text. With limits 1 to
    // 4, "7" is refused here and the setting's own Parse is never called.
    u32 value = 0;
    if (!detail::ParseSetting(text, value)) {
      return std::unexpected(Error(2, fmt::format("{}.{}: \"{}\" is not a number", section, key, text)));
    }
    if ((limits.has_minimum && value < limits.minimum) || (limits.has_maximum && value > limits.maximum)) {
      return std::unexpected(Error(2, fmt::format("{}.{}: {} is outside the range {} to {}", section, key, value,
                                                  limits.minimum, limits.maximum)));
    }
  }
  if (!setting->Parse(text)) {
    return std::unexpected(Error(2, fmt::format("{}.{}: \"{}\" is not a valid value", section, key, text)));
  }
  setting->Commit();
  setting->SetLayer(1);
  // Observers come last, so they run after the commit and the layer change.
  setting->NotifyObservers();
  return {};
}

std::expected<void, Error> SettingsRegistry::Reset(std::string_view section, std::string_view key) {
  SettingBase* setting;
  {
    std::lock_guard lock(mutex_);
    auto found = Find(section, key);
    if (!found) return std::unexpected(found.error());
    setting = *found;
  }
  // The default takes the same text route as Set, by being rendered and parsed back.
  setting->Parse(setting->RenderDefault());
  setting->Commit();
  setting->SetLayer(0);
  setting->NotifyObservers();
  return {};
}

std::expected<std::string, Error> SettingsRegistry::Render(std::string_view section, std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto found = Find(section, key);
  if (!found) return std::unexpected(found.error());
  return (*found)->RenderValue();
}

bool SettingsRegistry::IsRegistered(std::string_view section) const {
  std::lock_guard lock(mutex_);
  return owners_.contains(section);
}

std::vector<std::string> SettingsRegistry::Sections() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> sections;
  for (const auto& [name, owner] : owners_) sections.push_back(name);
  return sections;
}

std::expected<void, Error> RecordingSettingsRegistry::Admit(SettingOwner& owner) {
  // Recorded before the refusal, so Calls() also lists the sections that were turned away.
  calls_.push_back(fmt::format("register {}", owner.GetSection()));
  if (refused_.contains(owner.GetSection())) {
    return std::unexpected(Error(2, fmt::format("the registry refuses section \"{}\"", owner.GetSection())));
  }
  return {};
}

void RecordingSettingsRegistry::UnregisterOwner(SettingOwner& owner) {
  calls_.push_back(fmt::format("unregister {}", owner.GetSection()));
  SettingsRegistry::UnregisterOwner(owner);
}

void RecordingSettingsRegistry::BeginTitle(std::uint8_t scope) {
  calls_.push_back(fmt::format("begin {}", scope));
  SettingsRegistry::BeginTitle(scope);
}

void RecordingSettingsRegistry::EndTitle(std::uint8_t scope) {
  calls_.push_back(fmt::format("end {}", scope));
  SettingsRegistry::EndTitle(scope);
}

}  // namespace kiv::host
