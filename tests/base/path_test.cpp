// Path helpers: last components, directories, joins and the canonical guest path.
#include <string>

#include <gtest/gtest.h>

#include "base/string/path.h"

namespace kiv::string {
namespace {

// Splits, joins and normalises paths and compares the results with literal strings. Each PathCase
// row goes through all three splitting functions, so one row fixes how a path divides into
// directory, name and name without extension. The tests share no state and can run in any order.
struct PathCase {
  const char* path;
  const char* name;
  const char* base_name;
  const char* base_path;
};

TEST(PathTest, ComponentsOfGuestPaths) {
  const PathCase cases[] = {
      {"xe:\\xboxkrnl.exe", "xboxkrnl.exe", "xboxkrnl", "xe:"},
      {"game:\\dir\\title.xex", "title.xex", "title", "game:\\dir"},
      {"title.xex", "title.xex", "title", ""},
      {"game:\\dir\\", "", "", "game:\\dir"},
      {"a.b.c", "a.b.c", "a.b", ""},
      {"noext", "noext", "noext", ""},
      {"game:\\dir.d\\noext", "noext", "noext", "game:\\dir.d"},
      {"", "", "", ""},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(utf8_find_name_from_path(c.path, '\\'), c.name);
    // The last dot of the last component ends the base name: a.b.c gives a.b, while the dot in
    // dir.d does not touch noext.
    EXPECT_EQ(utf8_find_base_name_from_path(c.path, '\\'), c.base_name);
    EXPECT_EQ(utf8_find_base_path(c.path, '\\'), c.base_path);
  }
  // The separator is the caller's: a slash is no separator of a guest path.
  EXPECT_EQ(utf8_find_name_from_path("game:\\a/b.xex", '\\'), "a/b.xex");
  EXPECT_EQ(utf8_find_name_from_path("/host/dir/lib.so"), "lib.so");
}

TEST(PathTest, JoinsWithOneSeparator) {
  EXPECT_EQ(utf8_join_paths("game:\\dir", "a.xex", '\\'), "game:\\dir\\a.xex");
  // Both sides bring a separator here and the result still has one.
  EXPECT_EQ(utf8_join_paths("game:\\dir\\", "\\a.xex", '\\'), "game:\\dir\\a.xex");
  EXPECT_EQ(utf8_join_paths("", "a.xex", '\\'), "a.xex");
  EXPECT_EQ(utf8_join_paths("game:", "", '\\'), "game:");
  EXPECT_EQ(utf8_join_paths("/a", "b"), "/a/b");
}

TEST(PathTest, NormalizedGuestPathsCompareEqual) {
  const std::pair<const char*, const char*> cases[] = {
      {"game:\\Media\\Lib.XEX", "game:\\media\\lib.xex"},
      {"game:/media//lib.xex", "game:\\media\\lib.xex"},
      {"game:\\media\\.\\sub\\..\\lib.xex\\", "game:\\media\\lib.xex"},
      {"game:\\..\\..\\lib.xex", "game:\\lib.xex"},
      {"\\device\\cdrom0\\a", "\\device\\cdrom0\\a"},
      {"relative\\..\\x", "x"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    // Case is folded and slashes become backslashes. The device name is a floor for "..":
    // game:\..\..\lib.xex gives game:\lib.xex.
    EXPECT_EQ(NormalizeGuestPath(in), out) << in;
  }
}

}  // namespace
}  // namespace kiv::string
