// Canonical guest paths: separators, ".", ".." that never climbs above the start, the join.
#include <gtest/gtest.h>

#include "base/string/path.h"

namespace kiv::string {
namespace {

// Runs a table of paths and separators through utf8_canonicalize_path and compares the results,
// then checks the prefix test utf8_starts_with.
TEST(CanonicalizePath, Cases) {
  struct Case {
    const char* path;
    char separator;
    const char* canonical;
  };
  const Case cases[] = {
      {"\\??\\D:", '\\', "\\??\\D:"},
      {"", '\\', ""},
      {"\\", '\\', "\\"},
      {"//", '\\', "\\"},
      {"a/b\\c", '\\', "a\\b\\c"},
      {"a//b\\\\\\c\\", '\\', "a\\b\\c"},
      {"\\Device\\Cdrom0\\.\\x", '\\', "\\Device\\Cdrom0\\x"},
      {"\\Device\\Cdrom0\\..\\..\\..\\etc", '\\', "\\etc"},
      {"..\\..\\a", '\\', "a"},
      {"a\\..", '\\', ""},
      {"\\a\\b\\..\\c", '/', "/a/c"},
      {"game:\\Data\\.\\..\\Title.xex", '\\', "game:\\Title.xex"},
      {"...", '\\', "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(utf8_canonicalize_path(c.path, c.separator), c.canonical);
    // A second pass must change nothing: \a\b\..\c with '/' becomes /a/c, and /a/c must come back
    // as it is.
    EXPECT_EQ(utf8_canonicalize_path(utf8_canonicalize_path(c.path, c.separator), c.separator), c.canonical);
  }
  EXPECT_TRUE(utf8_starts_with("\\??\\D:", "\\??\\"));
  // The text is one character shorter than the prefix, so it is no match although its three
  // characters agree.
  EXPECT_FALSE(utf8_starts_with("\\??", "\\??\\"));
}

}  // namespace
}  // namespace kiv::string
