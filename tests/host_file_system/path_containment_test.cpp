// Every guest path stays inside its mount's root: "..", host-absolute paths, host links that lead out,
// NUL bytes and over-long names are refused with their statuses; case does not matter.
#include <string>

#include "host_folder_fixture.h"

namespace kiv::test {
namespace {
using namespace std::string_literals;

// `path` is a `std::string` and not a C string so that a row can carry a NUL byte.
struct PathCase {
  const char* label;
  std::string path;
  std::uint32_t status;  // 0: the open succeeds
};
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.label; }

class PathContainment : public HostFolderTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(PathContainment, OpensOrRefusesWithItsStatus) {
  // The mount is writable so that a path that slipped through could do visible harm, which the
  // checks at the end look for.
  MountGame(true);
  for (std::uint8_t disposition : {1, 3}) {  // open, and open-or-create: neither may reach outside
    auto opened = fs_.OpenFile(GetParam().path, Request(disposition));
    // Rows with status 0 must open under both dispositions. Of the others, 0xC0000034 is demanded
    // only of disposition 1, because disposition 3 may create a missing last name: the name of 255
    // bytes is refused by the first and may be made by the second.
    if (GetParam().status == 0) {
      ASSERT_TRUE(opened) << opened.error().message;
      auto stat = opened->file->Stat();
      // The root is made canonical first, since the temporary folder may itself be reached through
      // a link and the comparison would then fail for a file that is inside.
      EXPECT_TRUE(host::IsInside(std::filesystem::canonical(base_ / "game"), stat.absolute_path)) << stat.absolute_path;
    } else if (disposition == 1 || GetParam().status != 0xC0000034u) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().status, GetParam().status) << opened.error().message;
    }
    // Stat answers the same as an open.
    if (disposition == 1) {
      auto stat = fs_.Stat(GetParam().path);
      // Success is mapped to 0, the table's own convention, so one comparison covers both
      // outcomes.
      EXPECT_EQ(stat ? 0u : stat.error().status, GetParam().status);
    }
  }
  EXPECT_EQ(ReadBack("outside/secret.txt"), "secret");
  // The folder started with one file, so a second entry would mean that an open had created
  // something beyond the root.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(base_ / "outside"), {}), 1);
}

// One byte over the longest name accepted. `substr(1)` in the table drops a byte, and the
// remaining 255 pass the length check and fail only because no such file exists.
const std::string kLongName(256, 'a');
// The NUL row needs the `s` suffix: as a plain literal it would end at the NUL and name
// `default.xex`, which opens. `Data\Sub\..\..` climbs exactly back to the root and is allowed,
// while `Data\..\..` climbs one step further and is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, PathContainment,
    ::testing::Values(
        PathCase{"plain", "game:\\default.xex", 0}, PathCase{"mixed case", "GAME:\\data\\LEVEL1.BIN", 0},
        PathCase{"device path", "\\Device\\Cdrom0\\Data\\readme.txt", 0},
        PathCase{"device path in the object namespace", "\\??\\d:\\default.xex", 0},
        PathCase{"slashes inside the root", "game:/Data/readme.txt", 0},
        PathCase{"dot dot inside the root", "game:\\Data\\Sub\\..\\..\\default.xex", 0},
        PathCase{"link inside the root", "game:\\in_dir\\readme.txt", 0},
        PathCase{"dot dot above the root", "game:\\..\\outside\\secret.txt", 0xC0000033u},
        PathCase{"dot dot above the root after a folder", "game:\\Data\\..\\..\\outside\\secret.txt", 0xC0000033u},
        PathCase{"dot dot through slashes", "game:/../outside/secret.txt", 0xC0000033u},
        PathCase{"host absolute path", "/etc/passwd", 0xC0000033u},
        PathCase{"host absolute path under the device", "game:\\/etc/passwd", 0xC000003Au},
        PathCase{"relative name without a device", "default.xex", 0xC0000033u},
        PathCase{"link to a folder outside", "game:\\out_dir\\secret.txt", 0xC0000022u},
        PathCase{"link to a file outside", "game:\\out_file", 0xC0000022u},
        PathCase{"relative link to outside", "game:\\OUT_RELATIVE", 0xC0000022u},
        PathCase{"NUL byte", "game:\\default.xex\0..\\.."s, 0xC0000033u},
        PathCase{"name of 256 bytes", "game:\\" + kLongName, 0xC0000033u},
        PathCase{"name of 255 bytes", "game:\\" + kLongName.substr(1), 0xC0000034u},
        PathCase{"path over 1024 bytes", "game:\\" + std::string(1100, 'b'), 0xC0000033u},
        PathCase{"unknown link", "cache:\\x", 0xC000003Au}, PathCase{"unmounted device", "\\Device\\Harddisk0\\x", 0xC000003Au},
        PathCase{"missing folder", "game:\\nothere\\x", 0xC000003Au}));

TEST_F(HostFolderTest, RelativeOpensStayInsideTheRootOfTheirFolder) {
  MountGame(false);
  auto data = fs_.OpenFile("game:\\Data", Request(1, 0x80000000u, true));
  ASSERT_TRUE(data);
  // From `Data`, one ".." reaches the root and may go on to `default.xex`; the second ".." below
  // would leave the root. The limit is the mount's root and not the folder the open starts from.
  auto up = fs_.OpenFileAt(*data->file, "..\\default.xex", Request(1));
  ASSERT_TRUE(up) << up.error().message;
  EXPECT_EQ(up->file->Stat().path, "\\Device\\Cdrom0\\default.xex");
  auto escape = fs_.OpenFileAt(*data->file, "..\\..\\outside\\secret.txt", Request(1));
  ASSERT_FALSE(escape);
  EXPECT_EQ(escape.error().status, 0xC0000033u);
  // The starting object is a file here, so there is nothing to resolve the name against.
  auto from_file = fs_.OpenFileAt(*up->file, "x", Request(1));
  ASSERT_FALSE(from_file);
  EXPECT_EQ(from_file.error().status, 0xC0000103u);
}

TEST_F(HostFolderTest, LinksNameDevicesAndNestWithoutLeavingTheRoot) {
  MountGame(false);
  EXPECT_EQ(fs_.ResolveLink("GAME:"), "\\Device\\Cdrom0");
  // This takes two steps to resolve: `z:` becomes `game:\Data`, and `game:` then becomes the
  // device path that `Stat` reports.
  fs_.CreateLink("z:", "game:\\Data");
  auto opened = fs_.OpenFile("z:\\readme.txt", Request(1));
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->file->Stat().path, "\\Device\\Cdrom0\\Data\\readme.txt");
  fs_.CreateLink("y:", "game:\\..");
  // Containment is checked after the links are expanded: the path becomes
  // `game:\..\outside\secret.txt`, although the guest's own text has no "..".
  EXPECT_EQ(fs_.OpenFile("y:\\outside\\secret.txt", Request(1)).error().status, 0xC0000033u);
  // The link expands to itself without end, so resolving must give up with a status and not hang.
  fs_.CreateLink("loop:", "loop:\\a");
  EXPECT_EQ(fs_.OpenFile("loop:\\x", Request(1)).error().status, 0xC0000033u);
  fs_.DeleteLink("z:");
  EXPECT_FALSE(fs_.ResolveLink("z:"));
  EXPECT_EQ(fs_.OpenFile("z:\\readme.txt", Request(1)).error().status, 0xC000003Au);
}

}  // namespace
}  // namespace kiv::test
