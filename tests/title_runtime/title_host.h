#pragma once
// A host for title-runtime tests: the module attached through the test host, recording XAM
// interfaces that can be told to fail, and a temporary game folder.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/xam.h"
#include "support/module_host.h"

namespace kiv::test {

class RecordingAchievements final : public xam::IAchievementManager {
 public:
  std::vector<Achievement> GetAchievements() override { return achievements; }
  bool IsUnlocked(std::uint32_t) override { return false; }
  std::optional<std::uint64_t> GetUnlockTime(std::uint32_t) override { return std::nullopt; }
  void SetAchievements(std::vector<Achievement> list) override {
    // The size is read before the list is moved away.
    calls.push_back(fmt::format("SetAchievements {}", list.size()));
    achievements = std::move(list);
  }
  std::expected<void, Error> LoadMetadata(const std::filesystem::path& path) override {
    calls.push_back("LoadMetadata " + path.string());
    // The call is already recorded at this point, so a failed load still shows in the list. The
    // error is copied, so each later load fails too until the test clears it.
    if (metadata_failure) return std::unexpected(*metadata_failure);
    return {};
  }
  void SetDataFolder(const std::filesystem::path& folder, std::uint32_t title_id) override {
    calls.push_back(fmt::format("SetDataFolder {} {:08X}", folder.string(), title_id));
  }
  // The callback is dropped and the guard is empty, so subscribers hear of no achievement events.
  ScopeGuard Subscribe(EventCallback) override { return {}; }

  std::vector<std::string> calls;
  std::vector<Achievement> achievements;
  std::optional<Error> metadata_failure;
};

class RecordingXAM final : public xam::IXAMTitleLifecycle, public xam::IXAMTitleServices {
 public:
  std::expected<void, Error> AttachTitle(const xam::TitleAttachment& attachment) override {
    calls.push_back("AttachTitle");
    // Kept before the failure check, so a test can read the folder even when attaching is told to
    // fail.
    data_folder = attachment.data_folder;
    if (attach_failure) return std::unexpected(*attach_failure);
    return {};
  }
  void SetLanguage(std::uint8_t language) override { calls.push_back(fmt::format("SetLanguage {}", language)); }
  void AttachHost(ui::IUISystem*, hid::IInputSystem*, const ui::DisplayMode&) override {
    calls.push_back("AttachHost");
  }
  void DetachHost() override { calls.push_back("DetachHost"); }
  void BeginTeardown() override { calls.push_back("BeginTeardown"); }
  void NotifyThreadsStopping() override { calls.push_back("NotifyThreadsStopping"); }
  void DetachTitle() override { calls.push_back("DetachTitle"); }

  std::uint32_t GetTitleID() override { return 0x4D5307E6; }
  std::unique_ptr<filesystem::IXDBFTitleData> GetTitleData() override { return nullptr; }
  // A reference must be returned and there is no content manager to give, so a call ends the whole
  // test process.
  xam::IContentManager& GetContentManager() override { std::abort(); }
  xam::IAchievementManager& GetAchievementManager() override { return achievements; }

  std::vector<std::string> calls;
  RecordingAchievements achievements;
  std::optional<Error> attach_failure;
  std::filesystem::path data_folder;
};

struct TitleHost : ModuleHost {
  RecordingXAM xam;
  std::filesystem::path game;

  // Passing false leaves both XAM interfaces unregistered, for tests of a host without them.
  explicit TitleHost(bool with_xam = true) {
    if (with_xam) {
      host.Add<xam::IXAMTitleLifecycle>(&xam);
      host.Add<xam::IXAMTitleServices>(&xam);
    }
    // The process id keeps test processes that run side by side out of each other's folders.
    game = std::filesystem::temp_directory_path() /
           fmt::format("kiv_title_{}_{}", ::getpid(), ::testing::UnitTest::GetInstance()->random_seed());
    std::filesystem::create_directories(game);
  }
  ~TitleHost() {
    std::error_code error;
    // The overload with an error code does not throw for file system errors, which matters in a
    // destructor; a failed removal is ignored.
    std::filesystem::remove_all(game, error);
  }

  // Attaches the module and points the title settings at the game folder, with no executable.
  void Attach() {
    AttachAndControl();
    Set("title", "game_root", game.string());
    Set("title", "entry", "");
  }
  void Set(std::string_view section, std::string_view key, std::string_view value) {
    auto set = registry.Set(section, key, value);
    // A failed assertion leaves only this function. The test is marked as failed, but the caller
    // carries on.
    ASSERT_TRUE(set) << set.error().message;
  }
  void Detach() { Module().Detach(); }
};

}  // namespace kiv::test
