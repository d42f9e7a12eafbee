// Opens with the six dispositions, reads and writes at offsets, lengths, times, delete-on-close,
// mapped views and volume information of the host-folder file system.
#include <sys/mman.h>

#include <array>
#include <vector>

#include "host_folder_fixture.h"

namespace kiv::test {
namespace {

// One row of the table below. A zero `status` selects the success branch, where `action` is
// compared; otherwise only the status and error code are checked and `action` is ignored.
// `contents` is the text the file must hold once closed, and null means that neither spelling of
// the name may exist.
struct DispositionCase {
  std::uint8_t disposition;
  bool exists;
  std::uint32_t status;  // 0: opened with the action
  std::uint8_t action;
  const char* contents;  // afterwards
};
// GoogleTest finds this through argument-dependent lookup and uses it to name the row in its
// output. The cast to int matters because a `std::uint8_t` would be streamed as a raw character.
void PrintTo(const DispositionCase& c, std::ostream* os) {
  *os << "disposition " << int(c.disposition) << (c.exists ? " on an existing file" : " on a new name");
}

class Dispositions : public HostFolderTest, public ::testing::WithParamInterface<DispositionCase> {};

TEST_P(Dispositions, ReportTheirActionOrStatus) {
  const auto& c = GetParam();
  MountGame(true);
  // The host file is in lower case while the open below asks for `Target.bin`, so the rows with an
  // existing file also depend on a lookup that ignores case.
  if (c.exists) Write("game/target.bin", "old");
  auto opened = fs_.OpenFile("game:\\Target.bin", Request(c.disposition, 0xC0000000u));
  if (c.status == 0) {
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->action, c.action);
  } else {
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().status, c.status);
    // "Exists" is told by its error code, which the file exports read.
    EXPECT_EQ(opened.error().code == 3, c.status == 0xC0000035u);
  }
  // Drops the open file before the host folder is inspected, so the checks see what is left after
  // the close.
  opened = {};
  const bool present = std::filesystem::exists(base_ / "game/target.bin") || std::filesystem::exists(base_ / "game/Target.bin");
  EXPECT_EQ(present, c.contents != nullptr);
  if (c.contents) {
    // A file that was already there keeps its own spelling, while a new one takes the spelling the
    // guest asked for.
    EXPECT_EQ(ReadBack(c.exists ? "game/target.bin" : "game/Target.bin"), c.contents);
  }
}

// Each disposition from 0 to 5 appears with and without an existing file. For example, 3 on an
// existing file reports action 1 and keeps "old", while 5 reports action 3 and leaves it empty.
// Disposition 2 on an existing file is refused with "old" intact, and 1 and 4 on a new name are
// refused without creating anything.
INSTANTIATE_TEST_SUITE_P(Table, Dispositions,
                         ::testing::Values(DispositionCase{0, true, 0, 0, ""}, DispositionCase{0, false, 0, 2, ""},
                                           DispositionCase{1, true, 0, 1, "old"},
                                           DispositionCase{1, false, 0xC0000034u, 0, nullptr},
                                           DispositionCase{2, true, 0xC0000035u, 0, "old"},
                                           DispositionCase{2, false, 0, 2, ""}, DispositionCase{3, true, 0, 1, "old"},
                                           DispositionCase{3, false, 0, 2, ""}, DispositionCase{4, true, 0, 3, ""},
                                           DispositionCase{4, false, 0xC0000034u, 0, nullptr},
                                           DispositionCase{5, true, 0, 3, ""}, DispositionCase{5, false, 0, 2, ""}));

TEST_F(HostFolderTest, ReadOnlyFoldersRefuseEveryChange) {
  MountGame(false);
  // Dispositions 1 and 3 are left out because on an existing file they only open it, as the table
  // above shows.
  for (std::uint8_t disposition : {0, 2, 4, 5}) {
    auto opened = fs_.OpenFile("game:\\default.xex", Request(disposition));
    if (disposition == 2) continue;  // exists
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().status, 0xC0000022u);
  }
  // The name does not exist, so disposition 3 would have to create it here.
  EXPECT_EQ(fs_.OpenFile("game:\\new.bin", Request(3)).error().status, 0xC0000022u);
  // The same open with the default access succeeds just below, so it is the requested access that
  // is refused here.
  EXPECT_EQ(fs_.OpenFile("game:\\default.xex", Request(1, 0x40000000u)).error().status, 0xC0000022u);
  auto opened = fs_.OpenFile("game:\\default.xex", Request(1));
  ASSERT_TRUE(opened);
  const std::uint8_t byte = 0;
  // The open itself succeeded, so these changes have to be refused by the file object.
  EXPECT_EQ(opened->file->Write({&byte, 1}, 0).error().status, 0xC0000022u);
  EXPECT_EQ(opened->file->SetLength(0).error().status, 0xC0000022u);
  // This call gives no status to check. Its refusal shows only after the close, when the file must
  // still be there with its four bytes.
  opened->file->SetDeleteOnClose(true);
  opened = {};
  EXPECT_EQ(ReadBack("game/default.xex"), "XEX2");
  EXPECT_FALSE(std::filesystem::exists(base_ / "game/new.bin"));
}

TEST_F(HostFolderTest, ReadsGiveShortAndZeroCountsAtTheEndAndAClearErrorForABadBuffer) {
  MountGame(false);
  auto opened = fs_.OpenFile("game:\\Data\\Level1.bin", Request(1));
  ASSERT_TRUE(opened);
  std::array<std::uint8_t, 16> buffer{};
  // The file holds ten bytes. Sixteen asked for at offset 0 give 10, and at offset 6 they give the
  // last 4, starting with '6'. At or past the end the read succeeds with a count of 0.
  EXPECT_EQ(opened->file->Read(buffer, 0).value(), 10u);
  EXPECT_EQ(opened->file->Read(buffer, 6).value(), 4u);
  EXPECT_EQ(buffer[0], '6');
  EXPECT_EQ(opened->file->Read(buffer, 10).value(), 0u);
  EXPECT_EQ(opened->file->Read(buffer, 1u << 20).value(), 0u);
  // The largest offset there is: adding the buffer's length to it would wrap around, and the count
  // must still be 0.
  EXPECT_EQ(opened->file->Read(buffer, ~0ull).value(), 0u);
  EXPECT_EQ(opened->file->Read({}, 0).value(), 0u);

  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  // The page is mapped without any access, so the host cannot store into it. The read must report
  // that as an error and not bring the process down. The result is kept and the page unmapped
  // before the assertions, so a failing one does not leak the mapping.
  auto fault = opened->file->Read({static_cast<std::uint8_t*>(page), 4096}, 0);
  ::munmap(page, 4096);
  ASSERT_FALSE(fault);
  EXPECT_EQ(fault.error().status, 0xC0000005u);
}

TEST_F(HostFolderTest, WritesLengthsTimesAndDeleteOnClose) {
  MountGame(true);
  auto opened = fs_.OpenFile("game:\\save.dat", Request(2, 0xC0000000u, false, true));
  ASSERT_TRUE(opened);
  auto& file = *opened->file;
  const std::vector<std::uint8_t> bytes{'h', 'e', 'l', 'l', 'o'};
  // Five bytes written at offset 3 of an empty file make it 8 bytes long, which the allocation
  // size rounds up to 4096.
  EXPECT_EQ(file.Write(bytes, 3).value(), 5u);
  auto stat = file.Stat();
  EXPECT_EQ(stat.size, 8u);
  EXPECT_EQ(stat.allocation_size, 4096u);
  EXPECT_EQ(stat.attributes, 0x80u);
  EXPECT_EQ(stat.name, "save.dat");
  ASSERT_TRUE(file.SetLength(4));
  EXPECT_EQ(file.Stat().size, 4u);
  ASSERT_TRUE(file.Flush());
  ASSERT_TRUE(file.SetAttributes(0x20));
  // 2020-01-01 00:00:00 UTC in 100 ns units since 1601.
  constexpr std::uint64_t kTime = 132223104000000000ull;
  // The first time is omitted and not checked below. The other two lie one second apart,
  // 10,000,000 units of 100 ns, so swapping them would be noticed.
  ASSERT_TRUE(file.SetTimes(std::nullopt, kTime, kTime + 10'000'000));
  stat = file.Stat();
  EXPECT_EQ(stat.last_access_time, kTime);
  EXPECT_EQ(stat.last_write_time, kTime + 10'000'000);
  // The epoch of the host's file clock is left to the implementation, so its count cannot be
  // compared with `kTime` directly; only a nonzero value is required.
  EXPECT_EQ(std::filesystem::last_write_time(base_ / "game/save.dat").time_since_epoch().count() != 0, true);
  file.SetDeleteOnClose(true);
  opened = {};
  EXPECT_FALSE(std::filesystem::exists(base_ / "game/save.dat"));
}

TEST_F(HostFolderTest, FoldersOpenCreateAndRefuseTheWrongKind) {
  MountGame(true);
  // The last two arguments of `Request` demand a kind: a folder opened as a non-directory and a
  // file opened as a directory are refused with different statuses.
  EXPECT_EQ(fs_.OpenFile("game:\\Data", Request(1, 0x80000000u, false, true)).error().status, 0xC00000BAu);
  EXPECT_EQ(fs_.OpenFile("game:\\default.xex", Request(1, 0x80000000u, true)).error().status, 0xC0000103u);
  auto made = fs_.OpenFile("game:\\NewDir", Request(2, 0x80000000u, true));
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->action, 2);
  EXPECT_TRUE(std::filesystem::is_directory(base_ / "game/NewDir"));
  EXPECT_EQ(made->file->Stat().attributes, 0x10u);
  std::uint8_t byte;
  // A folder can be opened and queried, but it has no bytes to read or map.
  EXPECT_FALSE(made->file->Read({&byte, 1}, 0));
  EXPECT_FALSE(made->file->MapView());
}

TEST_F(HostFolderTest, MappedViewsVolumeAndStat) {
  MountGame(false);
  auto opened = fs_.OpenFile("game:\\default.xex", Request(1));
  ASSERT_TRUE(opened);
  auto view = opened->file->MapView();
  ASSERT_TRUE(view);
  EXPECT_EQ(std::string(view->begin(), view->end()), "XEX2");
  auto volume = opened->file->QueryVolume();
  EXPECT_EQ(volume.file_system_name, "FATX");
  EXPECT_EQ(volume.bytes_per_sector, 512u);
  EXPECT_GT(volume.total_allocation_units, 0u);
  auto stat = fs_.Stat("game:\\DEFAULT.XEX");
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->path, "\\Device\\Cdrom0\\default.xex");  // the host's spelling
  EXPECT_EQ(stat->size, 4u);
  EXPECT_GT(stat->last_write_time, 116444736000000000ull);
  // The second folder given to the mount answers under its own device name; "patch" is five bytes
  // long.
  EXPECT_EQ(fs_.Stat("update:\\patch.bin")->size, 5u);
}

TEST_F(HostFolderTest, ShutdownEndsNewOpensAndKeepsOpenFiles) {
  MountGame(false);
  auto opened = fs_.OpenFile("game:\\default.xex", Request(1));
  ASSERT_TRUE(opened);
  fs_.Shutdown();
  // After the shutdown a name that opened before gets the status of an unmounted device, while the
  // file opened earlier still reads all four bytes.
  EXPECT_EQ(fs_.OpenFile("game:\\default.xex", Request(1)).error().status, 0xC000003Au);
  std::array<std::uint8_t, 4> buffer{};
  EXPECT_EQ(opened->file->Read(buffer, 0).value(), 4u);
}

TEST_F(HostFolderTest, MountingAMissingFolderFails) {
  auto mounted = fs_.MountTitle(base_ / "nothere", {}, false);
  ASSERT_FALSE(mounted);
  // The mount call itself reports the missing folder, so a caller learns of it before any open, by
  // this code.
  EXPECT_EQ(mounted.error().code, 10);
}

}  // namespace
}  // namespace kiv::test
