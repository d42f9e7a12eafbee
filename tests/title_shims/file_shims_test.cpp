// The file shims on a KernelThread of a test title over its host folder, and the debug print through
// the module log: r3, the messages and what changed on the host.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/capture_sink.h"
#include "base/log.h"
#include "host/standins/host_file_system.h"
#include "kernel/exports/title_shims.h"
#include "kernel/log_categories.h"
#include "kernel/objects/object_table.h"
#include "support/test_title.h"
#include "kernel/modules/export_symbols.h"


// The asm label binds this ordinary C++ name to the linker symbol __imp__MoveFileA, so the import
// entry can be called beside the kivshim_ function. A plain identifier is needed because C++
// reserves names that contain a double underscore.
extern "C" void kiv_imp_MoveFileA(kiv::ppc::PPCContext&, kiv::u8*) __asm__("__imp__MoveFileA");
extern "C" void kiv_imp_SetFileAttributesA(kiv::ppc::PPCContext&, kiv::u8*) __asm__("__imp__SetFileAttributesA");

namespace kiv::test {
namespace {

namespace fs = std::filesystem;

// A terminated copy of the text in the title's guest memory.
u32 GuestString(TestTitle& title, std::string_view text) {
  // One byte more than the text is allocated and only the text is copied, so the terminator is the
  // extra byte as Alloc hands it out. "ab" takes 3 bytes, of which 2 are written here.
  const u32 address = title.Alloc(static_cast<u32>(text.size()) + 1);
  std::memcpy(title.membase() + address, text.data(), text.size());
  return address;
}

// FindClose takes handles of other kinds too: an event and a file each close with 1, and the
// handle is unknown from then on. GetFileType gives 1 for the open file and 0 for everything else
// tried.
TEST(FileShims, FindCloseClosesAnyHandleOnceAndGetFileTypeKnowsFiles) {
  TestTitle title({.host_file_system = true});
  // The temporary stream is destroyed at the end of the statement, so the file is flushed and
  // closed before the title opens it.
  std::ofstream(title.folder() / "game" / "data.bin") << "x";
  log::CaptureSink sink;
  title.Run([&](CallExport& call) {
    EXPECT_EQ(call(&kivshim_FindClose, {0}), 0u);
    EXPECT_EQ(call(&kivshim_FindClose, {0xFFFFFFFF}), 0u);
    // Handles 0 and 0xFFFFFFFF fail quietly. This has to run before the repeated close below,
    // which does log a line with this prefix.
    for (const auto& m : sink.Messages()) EXPECT_FALSE(m.text.starts_with("kivshim_FindClose")) << m.text;

    const u32 event = title.objects().CreateEvent(true, false).value();
    EXPECT_EQ(call(&kivshim_GetFileType, {event}), 0u);
    EXPECT_EQ(call(&kivshim_FindClose, {event}), 1u);
    EXPECT_EQ(call(&kivshim_FindClose, {event}), 0u);
    // The count of 1 belongs to the second close alone: the successful first one must not log this
    // text.
    EXPECT_EQ(sink.Count(fmt::format("kivshim_FindClose: unknown handle {:#x}", event)), 1u);
    EXPECT_EQ(call(&kivshim_GetFileType, {event}), 0u);
    EXPECT_EQ(call(&kivshim_GetFileType, {0xFFFFFFFF}), 0u);
    EXPECT_EQ(call(&kivshim_GetFileType, {0x12345678}), 0u);

    filesystem::FileOpenRequest request;
    request.create_disposition = 1;
    auto opened = title.file_system()->OpenFile("game:\\data.bin", request);
    ASSERT_TRUE(opened.has_value());
    // The file is opened beneath the shims and its ownership moves into the object table, so the
    // handle is the only way to it from here on.
    const u32 file = title.objects().CreateFileObject(std::move(opened->file), true).value();
    EXPECT_EQ(call(&kivshim_GetFileType, {file}), 1u);
    EXPECT_EQ(call(&kivshim_FindClose, {file}), 1u);
    EXPECT_EQ(call(&kivshim_GetFileType, {file}), 0u);
  });
}

TEST(FileShims, MoveAndRemoveWorkOnTheTitlesFoldersOnly) {
  TestTitle title({.host_file_system = true});
  const fs::path game = title.folder() / "game";
  fs::create_directories(game / "saves" / "empty");
  std::ofstream(game / "saves" / "one.sav") << "1";
  // The folder exists so that the move to game:\..\outside\x can't fail merely for want of a
  // target directory. It stays empty, so the later attempt to remove it can't be refused for its
  // contents either.
  fs::create_directories(title.folder() / "outside");
  log::CaptureSink sink;
  title.Run([&](CallExport& call) {
    EXPECT_EQ(call(&kivshim_MoveFileA, {GuestString(title, "game:\\saves\\one.sav"), GuestString(title, "game:\\saves\\two.sav")}), 1u);
    EXPECT_TRUE(fs::exists(game / "saves" / "two.sav"));
    EXPECT_FALSE(fs::exists(game / "saves" / "one.sav"));

    const u32 missing = GuestString(title, "game:\\saves\\none.sav");
    const u32 target = GuestString(title, "game:\\saves\\three.sav");
    EXPECT_EQ(call(&kivshim_MoveFileA, {missing, target}), 0u);
    // The message carries both guest paths as the title wrote them, then the status in hex.
    EXPECT_EQ(sink.Count("kivshim_MoveFileA: rename failed 'game:\\saves\\none.sav' -> 'game:\\saves\\three.sav': 0xc0000034"), 1u);
    // Out of the mount by .. or onto an existing entry: refused, nothing moved.
    EXPECT_EQ(call(&kivshim_MoveFileA, {GuestString(title, "game:\\saves\\two.sav"), GuestString(title, "game:\\..\\outside\\x")}), 0u);
    EXPECT_EQ(call(&kivshim_MoveFileA, {GuestString(title, "game:\\saves\\two.sav"), GuestString(title, "game:\\saves")}), 0u);
    EXPECT_TRUE(fs::exists(game / "saves" / "two.sav"));
    EXPECT_EQ(call(&kivshim_MoveFileA, {0, target}), 0u);

    // At this point saves holds two.sav and the folder empty, so either entry alone would block
    // the removal.
    EXPECT_EQ(call(&kivshim_RemoveDirectoryA, {GuestString(title, "game:\\saves")}), 0u);  // not empty
    EXPECT_EQ(sink.Count("kivshim_RemoveDirectoryA: FAILED 'game:\\saves'"), 1u);
    EXPECT_EQ(call(&kivshim_RemoveDirectoryA, {GuestString(title, "game:\\saves\\two.sav")}), 0u);  // a file
    EXPECT_EQ(call(&kivshim_RemoveDirectoryA, {GuestString(title, "game:\\")}), 0u);  // the mount's root
    EXPECT_EQ(call(&kivshim_RemoveDirectoryA, {GuestString(title, "game:\\..\\outside")}), 0u);
    EXPECT_TRUE(fs::exists(title.folder() / "outside"));
    // The same call succeeds on an empty folder inside the mount, which shows that the refusals
    // above depend on their targets.
    EXPECT_EQ(call(&kivshim_RemoveDirectoryA, {GuestString(title, "game:\\saves\\empty")}), 1u);
    EXPECT_FALSE(fs::exists(game / "saves" / "empty"));
    EXPECT_EQ(call(&kivshim_RemoveDirectoryA, {0}), 0u);

    // Success is reported even for name address 0, so the result says nothing about whether a file
    // exists.
    EXPECT_EQ(call(&kivshim_SetFileAttributesA, {0, 0x80}), 1u);
    // The import entry moves the file back. The name one.sav is free again since the first move,
    // and a target that exists would be refused.
    EXPECT_EQ(call(&KIV_IMP(MoveFileA), {GuestString(title, "game:\\saves\\two.sav"), GuestString(title, "game:\\saves\\one.sav")}), 1u);
    EXPECT_EQ(call(&KIV_IMP(SetFileAttributesA), {0, 0}), 1u);
  });
}

}  // namespace
}  // namespace kiv::test
