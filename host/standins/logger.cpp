/*
 * Keeps a table of log categories by name and applies a minimum level to each as a bit mask.
 * Registration first asks Admit, which subclasses override to refuse, and then changes the table
 * under the mutex. The table borrows the category pointers, so categories must be unregistered
 * before they are destroyed.
 */
#include "host/standins/logger.h"

#include <fmt/format.h>

namespace kiv::host {
namespace {
std::string Names(std::span<log::LogCategory* const> categories) {
  std::string names;
  for (auto* c : categories) names += (names.empty() ? "" : ",") + std::string(c->name);
  return names;
}
}  // namespace

std::expected<void, Error> Logger::Admit(std::span<log::LogCategory* const>) { return {}; }

std::expected<void, Error> Logger::RegisterCategories(std::span<log::LogCategory* const> categories) {
  // Admit runs before the mutex is taken, so an override may call IsRegistered without
  // deadlocking.
  if (auto admitted = Admit(categories); !admitted) return admitted;
  std::lock_guard lock(mutex_);
  // All names are checked before the first is stored, so a clash with the table leaves it
  // unchanged.
  for (auto* c : categories) {
    if (registered_.contains(c->name)) {
      return std::unexpected(Error(2, fmt::format("log category \"{}\" is already registered", c->name)));
    }
  }
  for (auto* c : categories) {
    registered_[c->name] = c;
    if (auto it = minimum_levels_.find(c->name); it != minimum_levels_.end()) c->SetLevelMask(MaskFrom(it->second));
  }
  return {};
}

void Logger::UnregisterCategories(std::span<log::LogCategory* const> categories) {
  std::lock_guard lock(mutex_);
  for (auto* c : categories) {
    auto it = registered_.find(c->name);
    // Another category object under the same name does not remove the registered one.
    if (it != registered_.end() && it->second == c) registered_.erase(it);
  }
}

void Logger::SetMinimumLevel(std::string_view category, u8 minimum) {
  std::lock_guard lock(mutex_);
  // Stored even for an unknown category, for RegisterCategories to apply later. A minimum of 4
  // gives the mask 0xFFF0.
  minimum_levels_[std::string(category)] = minimum;
  if (auto it = registered_.find(category); it != registered_.end()) it->second->SetLevelMask(MaskFrom(minimum));
}

bool Logger::IsRegistered(std::string_view category) const {
  std::lock_guard lock(mutex_);
  return registered_.contains(category);
}

std::vector<std::string> Logger::Registered() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& [name, c] : registered_) names.push_back(name);
  return names;
}

std::expected<void, Error> RecordingLogger::Admit(std::span<log::LogCategory* const> categories) {
  calls_.push_back("register " + Names(categories));
  if (refuse_) return std::unexpected(Error(2, "the logger refuses the categories"));
  return {};
}

void RecordingLogger::UnregisterCategories(std::span<log::LogCategory* const> categories) {
  calls_.push_back("unregister " + Names(categories));
  Logger::UnregisterCategories(categories);
}

}  // namespace kiv::host
