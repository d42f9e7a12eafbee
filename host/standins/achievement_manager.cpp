/*
 * Keeps a list of achievements, their unlock times and the event callbacks behind one mutex.
 * SetAchievements replaces the list and LoadMetadata lays a file's fields over it by id, so the
 * list has to be set first or the merged fields are lost. Unlock finds the id in that list, stores
 * the time and then calls the callbacks. The calls that set the list, the metadata or the data
 * folder are also noted in the call record, before the mutex is taken.
 */
#include "host/standins/achievement_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "host/standins/achievement_metadata.h"

namespace kiv::host {

std::vector<Achievement> StandinAchievementManager::GetAchievements() {
  std::lock_guard lock(mutex_);
  return achievements_;
}

bool StandinAchievementManager::IsUnlocked(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  return unlocked_.contains(id);
}

std::optional<std::uint64_t> StandinAchievementManager::GetUnlockTime(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  auto it = unlocked_.find(id);
  // Presence in the map decides, so a stored time of 0 still counts as unlocked.
  return it == unlocked_.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
}

void StandinAchievementManager::SetAchievements(std::vector<Achievement> achievements) {
  record_.Add(fmt::format("SetAchievements {}", achievements.size()));
  std::lock_guard lock(mutex_);
  // The unlock times are left alone: an id unlocked earlier stays unlocked even if the new list
  // lacks it.
  achievements_ = std::move(achievements);
}

std::expected<void, Error> StandinAchievementManager::LoadMetadata(const std::filesystem::path& path) {
  record_.Add("LoadMetadata " + path.string());
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  // Streaming an empty buffer sets the fail bit, so an empty file gives this error too.
  if (!file || !(text << file.rdbuf())) return std::unexpected(Error{1, fmt::format("cannot read {}", path.string()), 0});
  auto entries = ParseAchievementMetadata(text.str(), path.parent_path());
  if (!entries) return std::unexpected(entries.error());

  // Reading and parsing are finished by now, so no error can leave the list half merged and the
  // mutex is not held during file access.
  std::lock_guard lock(mutex_);
  for (auto& entry : *entries) {
    auto it = std::ranges::find(achievements_, entry.id, &Achievement::id);
    // Looked up anew for each entry, because emplace_back may move the elements. A repeated id
    // finds the element again, and its later fields win.
    Achievement& achievement = it != achievements_.end() ? *it : achievements_.emplace_back(Achievement{.id = entry.id});
    // A field missing from the file keeps the value the list already had.
    if (entry.label) achievement.label = std::move(*entry.label);
    if (entry.description) achievement.description = std::move(*entry.description);
    if (entry.unachieved_description) achievement.unachieved_description = std::move(*entry.unachieved_description);
    if (entry.icon) achievement.icon_path = entry.icon->string();
    if (entry.image_id) achievement.image_id = *entry.image_id;
    if (entry.gamerscore) achievement.gamerscore = *entry.gamerscore;
    if (entry.flags) achievement.flags = *entry.flags;
  }
  return {};
}

void StandinAchievementManager::SetDataFolder(const std::filesystem::path& folder, std::uint32_t title_id) {
  record_.Add(fmt::format("SetDataFolder {} {:08X}", folder.string(), title_id));
  std::lock_guard lock(mutex_);
  data_folder_ = folder;
  data_title_id_ = title_id;
}

ScopeGuard StandinAchievementManager::Subscribe(EventCallback callback) {
  std::lock_guard lock(mutex_);
  // Keys are not reused, so a guard removes only its own callback. The guard holds a pointer to
  // this manager, which must outlive it.
  std::uint64_t key = next_subscriber_++;
  subscribers_.emplace(key, std::make_shared<EventCallback>(std::move(callback)));
  return ScopeGuard([this, key] {
    std::lock_guard lock(mutex_);
    subscribers_.erase(key);
  });
}

bool StandinAchievementManager::Unlock(std::uint32_t id, std::uint64_t time) {
  xam::AchievementEvent event;
  std::vector<std::shared_ptr<EventCallback>> subscribers;
  {
    std::lock_guard lock(mutex_);
    auto it = std::ranges::find(achievements_, id, &Achievement::id);
    if (it == achievements_.end()) return false;
    // Unlocking again replaces the time and sends the event once more.
    unlocked_[id] = time;
    event.achievement = *it;
    // Copying the shared pointers keeps a callback alive for the calls below even if its guard
    // removes it meanwhile.
    for (const auto& [key, subscriber] : subscribers_) subscribers.push_back(subscriber);
  }
  // Called without the lock, so a subscriber may ask the manager about the achievement.
  for (const auto& subscriber : subscribers) (*subscriber)(event);
  return true;
}

std::size_t StandinAchievementManager::SubscriberCount() const {
  std::lock_guard lock(mutex_);
  return subscribers_.size();
}

std::filesystem::path StandinAchievementManager::DataFolder() const {
  std::lock_guard lock(mutex_);
  return data_folder_;
}

std::uint32_t StandinAchievementManager::DataTitleID() const {
  std::lock_guard lock(mutex_);
  return data_title_id_;
}

}  // namespace kiv::host
