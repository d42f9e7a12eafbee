#pragma once
// Stand-in for the XAM module's achievement manager: the title's list (from its title data), the
// metadata file's texts and icons merged in, unlocks with their times, and subscribers told of each
// unlock.
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "host/standins/call_record.h"
#include "kiv/xam.h"

namespace kiv::host {

class StandinAchievementManager final : public xam::IAchievementManager {
 public:
  std::vector<Achievement> GetAchievements() override;
  bool IsUnlocked(std::uint32_t id) override;
  std::optional<std::uint64_t> GetUnlockTime(std::uint32_t id) override;
  void SetAchievements(std::vector<Achievement> achievements) override;
  // Entries for achievements not in the list are added; an error leaves the list as it was.
  std::expected<void, Error> LoadMetadata(const std::filesystem::path& path) override;
  void SetDataFolder(const std::filesystem::path& folder, std::uint32_t title_id) override;
  ScopeGuard Subscribe(EventCallback callback) override;

  // Unlocks an achievement at `time` and tells every subscriber; false for an unknown id.
  bool Unlock(std::uint32_t id, std::uint64_t time);
  std::size_t SubscriberCount() const;
  std::filesystem::path DataFolder() const;
  std::uint32_t DataTitleID() const;
  CallRecord& Record() { return record_; }

 private:
  mutable std::mutex mutex_;
  std::vector<Achievement> achievements_;
  std::map<std::uint32_t, std::uint64_t> unlocked_;  // id -> unlock time
  std::map<std::uint64_t, std::shared_ptr<EventCallback>> subscribers_;
  std::uint64_t next_subscriber_ = 1;
  std::filesystem::path data_folder_;
  std::uint32_t data_title_id_ = 0;
  CallRecord record_;
};

}  // namespace kiv::host
