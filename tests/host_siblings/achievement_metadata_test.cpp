// The metadata file of the stand-in achievement manager: its fields, its refusals, and icon paths
// that must stay inside the file's folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host/standins/achievement_manager.h"
#include "host/standins/achievement_metadata.h"

namespace kiv::host {
namespace {

namespace fs = std::filesystem;

TEST(AchievementMetadata, ReadsEveryFieldAndResolvesIconsInTheFolder) {
  auto entries = ParseAchievementMetadata(R"(
[[achievement]]
id = 3
label = "First"
description = "Did it"
unachieved = "Do it"
icon = "icons/./first.png"
image_id = 7
gamerscore = 10
flags = 0x20

[[achievement]]
id = 4
)",
                                          "/data/meta");
  ASSERT_TRUE(entries) << entries.error().message;
  ASSERT_EQ(entries->size(), 2u);
  const auto& first = (*entries)[0];
  EXPECT_EQ(first.id, 3u);
  EXPECT_EQ(first.label, "First");
  EXPECT_EQ(first.description, "Did it");
  EXPECT_EQ(first.unachieved_description, "Do it");
  // Paths compare element by element, so the "." in "icons/./first.png" must have been removed for
  // this to hold.
  EXPECT_EQ(first.icon, fs::path("/data/meta/icons/first.png"));
  EXPECT_EQ(first.image_id, 7u);
  EXPECT_EQ(first.gamerscore, 10u);
  EXPECT_EQ(first.flags, 0x20u);
  const auto& second = (*entries)[1];
  // Fields missing from an entry stay empty and do not turn into zero or "", which lets a later
  // merge tell "not given" from a given value.
  EXPECT_FALSE(second.label || second.icon || second.image_id || second.gamerscore || second.flags);
  // A text without entries is valid and gives an empty list, not an error.
  EXPECT_TRUE(ParseAchievementMetadata("", "/m")->empty());
}

// Each text breaks one rule, and `reason` is a part of the message that must name it. The ids -1
// and 4294967296 lie just outside the 32-bit range on either side. "a/../../outside.png" starts
// inside the folder but reduces to "../outside.png", so checking only the first element would miss
// it.
TEST(AchievementMetadata, RefusesMalformedEntries) {
  struct Case {
    const char* text;
    const char* reason;
  } cases[] = {
      {"[[achievement]]\nlabel = \"x\"\n", "has no id"},
      {"[[achievement]]\nid = -1\n", "id is not a 32-bit unsigned integer"},
      {"[[achievement]]\nid = 4294967296\n", "id is not a 32-bit unsigned integer"},
      {"[[achievement]]\nid = 1.5\n", "id is not a 32-bit unsigned integer"},
      {"[[achievement]]\nid = 1\nlabel = 3\n", "label is not a string"},
      {"[[achievement]]\nid = 1\ngamerscore = \"10\"\n", "gamerscore is not a 32-bit unsigned integer"},
      {"achievement = 3\n", "achievement is not an array of tables"},
      {"achievement = [1]\n", "an achievement is not a table"},
      {"[[achievement]]\nid = 1\nicon = \"../outside.png\"\n", "is not a path inside the metadata folder"},
      {"[[achievement]]\nid = 1\nicon = \"a/../../outside.png\"\n", "is not a path inside the metadata folder"},
      {"[[achievement]]\nid = 1\nicon = \"/etc/passwd\"\n", "is not a path inside the metadata folder"},
      {"[[achievement]]\nid = 1\nicon = \"\"\n", "is not a path inside the metadata folder"},
      {"[[achievement]\n", "achievements line 1"},
  };
  for (const auto& c : cases) {
    auto entries = ParseAchievementMetadata(c.text, "/m");
    ASSERT_FALSE(entries) << c.text;
    // One code covers both syntax errors and bad fields; only the message tells them apart.
    EXPECT_EQ(entries.error().code, 2) << c.text;
    EXPECT_NE(entries.error().message.find(c.reason), std::string::npos) << c.text << " gave " << entries.error().message;
  }
}

class AchievementManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder.
    // Tests within one process share the name, so `TearDown` has to remove the folder before the
    // next one starts.
    folder_ = fs::temp_directory_path() / ("kiv_achievements_" + std::to_string(::getpid()));
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path Write(const char* text) {
    auto path = folder_ / "achievements.toml";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the caller gets the path. A second call replaces the same file.
    std::ofstream(path) << text;
    return path;
  }
  fs::path folder_;
  StandinAchievementManager manager_;
};

TEST_F(AchievementManagerTest, MetadataMergesIntoTheListAndAddsUnknownAchievements) {
  manager_.SetAchievements({Achievement{.id = 1, .label = "From title data", .image_id = 5, .gamerscore = 20}});
  // Entries are matched by id. The one for 1 gives only an icon, so the label and gamerscore set
  // above must survive. No achievement has id 2, so that entry is added after the existing ones.
  ASSERT_TRUE(manager_.LoadMetadata(Write("[[achievement]]\nid = 1\nicon = \"one.png\"\n"
                                          "[[achievement]]\nid = 2\nlabel = \"Extra\"\n")));
  auto list = manager_.GetAchievements();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].label, "From title data");
  EXPECT_EQ(list[0].icon_path, (folder_ / "one.png").string());
  EXPECT_EQ(list[0].gamerscore, 20u);
  EXPECT_EQ(list[1].id, 2u);
  EXPECT_EQ(list[1].label, "Extra");
}

TEST_F(AchievementManagerTest, AFailedLoadKeepsTheListAndAMissingFileIsAReadError) {
  manager_.SetAchievements({Achievement{.id = 1, .label = "Kept"}});
  // The label is valid and only the icon is refused. The list must still say "Kept", so nothing
  // may be applied until the whole file has been accepted.
  auto refused = manager_.LoadMetadata(Write("[[achievement]]\nid = 1\nlabel = \"New\"\nicon = \"../x\"\n"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(manager_.GetAchievements()[0].label, "Kept");
  auto missing = manager_.LoadMetadata(folder_ / "absent.toml");
  ASSERT_FALSE(missing);
  // Code 1 means the file could not be read, as opposed to code 2 for contents that were refused.
  EXPECT_EQ(missing.error().code, 1);
}

TEST_F(AchievementManagerTest, UnlocksReachSubscribersUntilTheirGuardIsReleased) {
  manager_.SetAchievements({Achievement{.id = 9}});
  int calls = 0;
  // The callback holds a reference to `calls`, which is declared before the guard and therefore
  // outlives the subscription.
  auto guard = manager_.Subscribe([&](const xam::AchievementEvent& event) {
    EXPECT_EQ(event.achievement.id, 9u);
    ++calls;
  });
  // Id 8 is not in the list, so the unlock fails and the callback, which expects 9, must not run.
  EXPECT_FALSE(manager_.Unlock(8, 1));
  EXPECT_TRUE(manager_.Unlock(9, 1234));
  EXPECT_TRUE(manager_.IsUnlocked(9));
  EXPECT_EQ(manager_.GetUnlockTime(9), 1234u);
  EXPECT_EQ(manager_.GetUnlockTime(8), std::nullopt);
  // Releasing the guard ends the subscription at once, so the unlock that follows leaves the count
  // at 1.
  guard.Reset();
  EXPECT_EQ(manager_.SubscriberCount(), 0u);
  manager_.Unlock(9, 1);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace kiv::host
