// Folder searches with find patterns over the mods overlay and hidden names, and renames.
#include <vector>

#include "host/standins/find_pattern.h"
#include "host_folder_fixture.h"

namespace kiv::test {
namespace {

// Drains the search from wherever it stands, so one that has already given entries needs `Restart`
// first to be listed in full.
std::vector<std::string> Names(filesystem::IFileSearch& search) {
  std::vector<std::string> names;
  while (auto entry = search.Next()) names.push_back(entry->name);
  return names;
}

TEST(FindPattern, MatchesStarsQuestionMarksAndCase) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  // An empty pattern matches everything, and "*.*" needs no dot in the name. A "?" takes exactly
  // one character: in "level10.bin" it takes the '1', and the '0' then fails against the dot. In
  // "aXbYbZc" the second star takes "YbZ" so that the final 'c' lands on the end of the name.
  for (const Case& c : std::initializer_list<Case>{{"", "x", true},
                                                   {"*", "x", true},
                                                   {"*.*", "noext", true},
                                                   {"*.xex", "Default.XEX", true},
                                                   {"*.xex", "default.xexp", false},
                                                   {"level?.bin", "Level1.bin", true},
                                                   {"level?.bin", "level10.bin", false},
                                                   {"a*b*c", "aXbYbZc", true},
                                                   {"a*b*c", "aXbYbZ", false},
                                                   {"abc*", "abc", true},
                                                   {"abc", "ab", false}}) {
    EXPECT_EQ(host::MatchFindPattern(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
  }
}

TEST_F(HostFolderTest, SearchesListMatchesInOrderAndRestart) {
  MountGame(false);
  auto data = fs_.OpenFile("game:\\Data", Request(1, 0x80000000u, true));
  ASSERT_TRUE(data);
  auto search = data->file->Search("*.bin");
  ASSERT_TRUE(search);
  auto first = (*search)->Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "Level1.bin");
  EXPECT_EQ(first->path, "\\Device\\Cdrom0\\Data\\Level1.bin");
  EXPECT_EQ(first->size, 10u);
  // The index is that of the entry last returned, counted from 0.
  EXPECT_EQ((*search)->GetIndex(), 0u);
  EXPECT_EQ((*search)->Next()->name, "level2.bin");
  EXPECT_EQ((*search)->GetIndex(), 1u);
  EXPECT_FALSE((*search)->Next());
  (*search)->Restart();
  EXPECT_EQ(Names(**search), (std::vector<std::string>{"Level1.bin", "level2.bin"}));
  // The order compares bytes, so names with capitals come first and "Sub" stands before
  // "level2.bin". The temporary search lives until the end of the full expression, long enough for
  // `Names` to drain it.
  EXPECT_EQ(Names(**data->file->Search("")), (std::vector<std::string>{"Level1.bin", "Sub", "level2.bin", "readme.txt"}));
  auto plain = fs_.OpenFile("game:\\default.xex", Request(1));
  EXPECT_EQ(plain->file->Search("*").error().status, 0xC0000103u);
}

TEST_F(HostFolderTest, SearchesOfTheRootSkipLinksThatLeadOut) {
  MountGame(false);
  auto root = fs_.OpenFile("game:\\", Request(1, 0x80000000u, true));
  ASSERT_TRUE(root) << root.error().message;
  // The three links that lead to `outside` are left out, while `in_dir`, whose target is inside
  // the root, is listed under its own name.
  EXPECT_EQ(Names(**root->file->Search("*")), (std::vector<std::string>{"Data", "default.xex", "in_dir"}));
}

TEST_F(HostFolderTest, TheModsOverlayWinsAndHiddenNamesVanish) {
  MountGame(false);
  // A hidden name can be a bare file name, which here hides a file inside `Data`, or a path from
  // the root. The path is written in lower case and still hides `Data\level2.bin`.
  fs_.SetOverlay(base_ / "mods", {"readme.txt", "data\\level2.bin"});
  auto level = fs_.OpenFile("game:\\data\\level1.bin", Request(1));
  ASSERT_TRUE(level);
  std::array<std::uint8_t, 16> buffer{};
  EXPECT_EQ(level->file->Read(buffer, 0).value(), 6u);  // "modded"
  EXPECT_EQ(fs_.OpenFile("game:\\Data\\readme.txt", Request(1)).error().status, 0xC0000034u);
  EXPECT_EQ(fs_.Stat("game:\\Data\\level2.bin").error().status, 0xC0000034u);
  auto data = fs_.OpenFile("game:\\Data", Request(1, 0x80000000u, true));
  ASSERT_TRUE(data);
  auto search = data->file->Search("*");
  ASSERT_TRUE(search);
  std::vector<std::string> names;
  while (auto entry = (*search)->Next()) names.push_back(entry->name + ":" + std::to_string(entry->size));
  // `Level1.bin` exists in both trees and must be listed once, with the overlay's 6 bytes and not
  // the game's 10. The hidden names are missing here just as they are from opens.
  EXPECT_EQ(names, (std::vector<std::string>{"Level1.bin:6", "Sub:0"}));
}

TEST_F(HostFolderTest, RenamesWithinTheDeviceWithTheReplaceRule) {
  MountGame(true);
  Write("game/Data/other.bin", "other");
  auto opened = fs_.OpenFile("game:\\Data\\level2.bin", Request(1, 0xC0000000u));
  ASSERT_TRUE(opened);
  auto& file = *opened->file;

  // Without a device or a folder, the new name is taken relative to the file's own folder. It
  // meets `other.bin` regardless of case, and replacing is not allowed.
  auto refused = fs_.RenameFile(file, "OTHER.bin", false, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 0xC0000035u);
  EXPECT_EQ(refused.error().code, 3);

  ASSERT_TRUE(fs_.RenameFile(file, "renamed.bin", false, nullptr));
  EXPECT_EQ(file.Stat().path, "\\Device\\Cdrom0\\Data\\renamed.bin");
  EXPECT_EQ(ReadBack("game/Data/renamed.bin"), "abc");

  // A full path moves the file to another folder; the open file stays usable and is renamed again
  // below.
  ASSERT_TRUE(fs_.RenameFile(file, "game:\\moved.bin", false, nullptr));
  EXPECT_EQ(ReadBack("game/moved.bin"), "abc");

  ASSERT_TRUE(fs_.RenameFile(file, "game:\\Data\\OTHER.bin", true, nullptr));
  EXPECT_EQ(ReadBack("game/Data/other.bin"), "abc");  // replaced under the host's spelling
  EXPECT_FALSE(std::filesystem::exists(base_ / "game/Data/OTHER.bin"));

  auto root = fs_.OpenFile("game:\\", Request(1, 0x80000000u, true));
  // The file lies in `Data`, which does have a `Sub`, so this refusal shows that a given folder
  // takes the place of the file's own as the starting point.
  EXPECT_EQ(fs_.RenameFile(file, "Sub\\last.bin", false, root->file.get()).error().status, 0xC000003Au);  // no game:\Sub
  ASSERT_TRUE(fs_.RenameFile(file, "Data\\Sub\\last.bin", false, root->file.get()));
  EXPECT_EQ(ReadBack("game/Data/Sub/last.bin"), "abc");

  // Replacing is allowed in these three calls, so the refusals come from where the target lies:
  // above the root, behind a link that leads out, and on another device.
  EXPECT_EQ(fs_.RenameFile(file, "game:\\..\\outside\\x", true, nullptr).error().status, 0xC0000033u);
  EXPECT_EQ(fs_.RenameFile(file, "game:\\out_dir\\x", true, nullptr).error().status, 0xC0000022u);
  EXPECT_EQ(fs_.RenameFile(file, "update:\\x", true, nullptr).error().status, 0xC00000D4u);
  // Still the single file from the set-up, so none of the refused renames moved anything out.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(base_ / "outside"), {}), 1);
}

}  // namespace
}  // namespace kiv::test
