#pragma once
// Stand-in for the XAM module's title side: the title lifecycle (attach at load, host at launch,
// teardown), the title services (title id, title data, content and achievement managers) and the
// host's language. Every call is recorded; attaching can be made to fail.
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "host/standins/achievement_manager.h"
#include "host/standins/call_record.h"
#include "kiv/xam.h"

namespace kiv::host {

// Title data from a table of strings and achievement records.
class StandinTitleData final : public filesystem::IXDBFTitleData {
 public:
  // One 36-byte big-endian achievement record as the title data carries it.
  struct Record {
    std::uint16_t id = 0;
    std::uint16_t label_id = 0;
    std::uint16_t description_id = 0;
    std::uint16_t unachieved_id = 0;
    std::uint32_t image_id = 0;
    std::uint16_t gamerscore = 0;
    std::uint32_t flags = 0;
  };

  StandinTitleData() = default;
  StandinTitleData(std::vector<Record> records, std::map<std::pair<std::uint32_t, std::uint16_t>, std::string> strings);

  bool IsValid() const override { return valid_; }
  std::string GetString(std::uint32_t language, std::uint16_t string_id) const override;
  std::span<const std::uint8_t> GetAchievements() const override { return records_; }
  // The language itself when any string has it, else English.
  std::uint32_t ResolveLanguage(std::uint32_t language) const override;

 private:
  bool valid_ = false;
  std::vector<std::uint8_t> records_;
  std::map<std::pair<std::uint32_t, std::uint16_t>, std::string> strings_;
};

class StandinContentManager final : public xam::IContentManager {};

class StandinXam final : public xam::IXAMLanguage, public xam::IXAMTitleLifecycle, public xam::IXAMTitleServices {
 public:
  // IXAMLanguage
  std::uint8_t GetLanguage(ui::IUISystem* ui) override;
  // IXAMTitleLifecycle
  std::expected<void, Error> AttachTitle(const xam::TitleAttachment& title) override;
  void SetLanguage(std::uint8_t language) override;
  void AttachHost(ui::IUISystem* ui, hid::IInputSystem* input, const ui::DisplayMode& display) override;
  void DetachHost() override;
  void BeginTeardown() override;
  void NotifyThreadsStopping() override;
  void DetachTitle() override;
  // IXAMTitleServices
  std::uint32_t GetTitleID() override;
  std::unique_ptr<filesystem::IXDBFTitleData> GetTitleData() override;
  xam::IContentManager& GetContentManager() override { return content_; }
  xam::IAchievementManager& GetAchievementManager() override { return achievements_; }

  // Fault injection and set-up.
  void FailAttachTitle(std::optional<Error> error);
  void SetHostLanguage(std::uint8_t language);
  void SetTitleID(std::uint32_t title_id);
  // The title data GetTitleData hands out (a copy each time); invalid data when none is set.
  void SetTitleData(std::vector<StandinTitleData::Record> records,
                    std::map<std::pair<std::uint32_t, std::uint16_t>, std::string> strings);

  // What the system handed over.
  bool IsTitleAttached() const;
  bool IsHostAttached() const;
  // The attached title's exit face, null while none is attached.
  kernel::ITitleExit* TitleExit() const;
  kernel::ITitleDebugOutput* DebugOutput() const;
  std::filesystem::path DataFolder() const;
  std::uint8_t Language() const;
  ui::DisplayMode Display() const;

  StandinAchievementManager& Achievements() { return achievements_; }
  CallRecord& Record() { return record_; }

 private:
  mutable std::mutex mutex_;
  std::optional<Error> attach_failure_;
  std::uint8_t host_language_ = 1;
  std::uint32_t title_id_ = 0;
  std::optional<StandinTitleData> title_data_;
  kernel::ITitleExit* title_exit_ = nullptr;
  kernel::ITitleDebugOutput* debug_output_ = nullptr;
  std::filesystem::path data_folder_;
  bool host_attached_ = false;
  std::uint8_t language_ = 0;
  ui::DisplayMode display_;
  StandinContentManager content_;
  StandinAchievementManager achievements_;
  CallRecord record_;
};

}  // namespace kiv::host
