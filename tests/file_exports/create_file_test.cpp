// NtCreateFile and NtOpenFile over the host folder: names, roots, the file object's guest body and
// flags, refusals with their status-block information, and containment inside the mount.
#include "file_exports_fixture.h"

#include "base/capture_sink.h"
#include "kernel/objects/semaphore_object.h"

namespace kiv::test {
namespace {

TEST_F(FileExportsTest, NamesAreTrimmedAndLoseTheirDosDevicePrefix) {
  Run([&] {
    // The blanks stand before the prefix, so trimming has to come first for the prefix to be
    // recognised. The recorded name shows what is left after both steps.
    const Created created = Create(" \t\\??\\game:\\Data\\level1.bin\r\n", 1);
    ASSERT_EQ(created.status, 0u);
    EXPECT_EQ(recording_.names.back(), "game:\\Data\\level1.bin");
    EXPECT_EQ(created.iosb_status, 0u);
    EXPECT_EQ(created.iosb_information, 1u);  // opened
    Close(created.handle);

    // Exactly the prefix is the empty name, which reaches the file system.
    recording_.names.clear();
    const Created empty = Create("\\??\\", 1);
    // Guards the index below: without a recorded name, names[0] would read past the end of the
    // vector.
    ASSERT_EQ(recording_.names.size(), 1u);
    EXPECT_EQ(recording_.names[0], "");
    EXPECT_NE(empty.status, 0u);
  });
}

TEST_F(FileExportsTest, RefusedNamesAndArgumentsWriteNothing) {
  Run([&] {
    // The literals need care. A hex escape takes in following hex digits, so "\x1F" and "b" are
    // split, and the name with a zero byte gives its length, 9, because it would otherwise end at
    // that byte. The last row has a good name and fails for its disposition, 6.
    const struct {
      std::string name;
      u32 disposition;
      u32 status;
    } cases[] = {
        {"game:\\a\"b", 1, 0xC0000033}, {"game:\\a*b", 1, 0xC0000033}, {"game:\\a+b", 1, 0xC0000033},
        {"game:\\a,b", 1, 0xC0000033},  {"game:\\a<b", 1, 0xC0000033}, {"game:\\a>b", 1, 0xC0000033},
        {"game:\\a?b", 1, 0xC0000033},  {"game:\\a|b", 1, 0xC0000033}, {"game:\\a\x1F" "b", 1, 0xC0000033},
        {"game:\\a\x7F" "b", 1, 0xC0000033}, {std::string("game:\\a\0b", 9), 1, 0xC0000033},
        {"game:\\a\xFF" "b", 1, 0xC0000033}, {"game:\\default.xex", 6, 0xC000000D},
    };
    for (const auto& c : cases) {
      const Created created = Create(c.name, c.disposition);
      EXPECT_EQ(created.status, c.status) << c.name;
      EXPECT_EQ(created.handle, kSentinel) << c.name;
      EXPECT_EQ(created.iosb_status, kSentinel) << c.name;
      EXPECT_EQ(created.iosb_information, kSentinel) << c.name;
    }
    // Three calls share these records and they are checked once at the end, so a write by one of
    // them is enough to fail the test.
    const u32 handle = SentinelWord();
    const u32 iosb = SentinelStatusBlock();
    // An attributes address of 0 is refused as a bad argument with 0xC000000D, while the unusable
    // address 0x10 gives 0xC0000005.
    EXPECT_EQ(Call(&KIV_IMP(NtCreateFile), {handle, 0, 0, iosb, 0, 0, 0, 1, 0}), 0xC000000Du);
    // Records the title cannot have written.
    EXPECT_EQ(Call(&KIV_IMP(NtCreateFile), {handle, 0, 0x10, iosb, 0, 0, 0, 1, 0}), 0xC0000005u);
    EXPECT_EQ(Call(&KIV_IMP(NtCreateFile), {0x10, 0, Attributes("game:\\default.xex"), iosb, 0, 0, 0, 1, 0}),
              0xC0000005u);
    EXPECT_EQ(Load(handle), kSentinel);
    EXPECT_EQ(Load(iosb), kSentinel);
  });
}

TEST_F(FileExportsTest, RootDirectoriesOpenRelativeToTheirFolder) {
  Run([&] {
    const u32 folder = Open("game:\\Data", 0x1);
    // 0xFFFFFFFD is no root, exactly as 0.
    const Created plain = Create("game:\\default.xex", 1, 0, 0xFFFFFFFD);
    ASSERT_EQ(plain.status, 0u);
    const Created relative = Create("level2.bin", 1, 0, folder);
    ASSERT_EQ(relative.status, 0u);
    const ObjectPin folder_pin = table().LookupByHandle(folder);
    const ObjectPin relative_pin = table().LookupByHandle(relative.handle);
    // The word at 0x1C holds the guest body address of the root folder, not its handle. It is 0
    // when the file was opened without a root.
    EXPECT_EQ(Load(relative_pin->GetBodyAddress() + 0x1C), folder_pin->GetBodyAddress());
    EXPECT_EQ(Load(table().LookupByHandle(plain.handle)->GetBodyAddress() + 0x1C), 0u);

    // A live handle to something other than a file and a handle that is not in the table must be
    // refused alike, before the outputs are touched.
    const u32 semaphore = *table().Insert(KernelObject::Make<SemaphoreObject>(0, 1), {});
    for (u32 root : {semaphore, 0x12345678u}) {
      const Created refused = Create("level2.bin", 1, 0, root);
      EXPECT_EQ(refused.status, 0xC0000008u);
      EXPECT_EQ(refused.handle, kSentinel);
      EXPECT_EQ(refused.iosb_status, kSentinel);
    }
    for (u32 h : {folder, plain.handle, relative.handle, semaphore}) Close(h);
  });
}

TEST_F(FileExportsTest, TheGuestBodyCarriesTheCreateOptions) {
  Run([&] {
    // Options 0x10 and 0x20 both make the file synchronous and set flag 0x01. Option 0x08 sets
    // 0x04, and the two bits of 0x804 together give 0x48.
    const struct {
      u32 options;
      bool synchronous;
      u8 flags;
    } cases[] = {{0, false, 0x00}, {0x20, true, 0x01}, {0x10, true, 0x01}, {0x804, false, 0x48}, {0x08, false, 0x04}};
    for (const auto& c : cases) {
      const Created created = Create("game:\\default.xex", 1, c.options);
      ASSERT_EQ(created.status, 0u);
      const ObjectPin pin = table().LookupByHandle(created.handle);
      ASSERT_TRUE(pin);
      // The host object and the guest flag byte hold the same fact separately, so both are checked
      // for each case.
      EXPECT_EQ(pin->As<FileObject>()->IsSynchronous(), c.synchronous) << c.options;
      const u32 body = pin->GetBodyAddress();
      EXPECT_EQ(Load<u16>(body), 5u);
      EXPECT_EQ(Host(body)[0x02], c.flags) << c.options;
      EXPECT_EQ(Load(body + 0x24), 0xFFFFFFFFu);
      EXPECT_EQ(Host(body)[0x28], 1u);
      // The pairs at 0x30 and 0x40 are empty list heads, whose two links point back to the head.
      EXPECT_EQ(Load(body + 0x30), body + 0x30);
      EXPECT_EQ(Load(body + 0x34), body + 0x30);
      EXPECT_EQ(Host(body)[0x38], 0u);
      EXPECT_EQ(Load(body + 0x3C), 1u);
      EXPECT_EQ(Load(body + 0x40), body + 0x40);
      EXPECT_EQ(Load(body + 0x44), body + 0x40);
      EXPECT_EQ(Host(body)[0x58], 2u);
      Close(created.handle);
    }
  });
}

TEST_F(FileExportsTest, RefusedOpensReportExistsOrDoesNotExist) {
  Run([&] {
    // The host folder: creating an existing file is a collision, opening a missing one is not.
    const Created exists = Create("game:\\default.xex", 2);
    EXPECT_EQ(exists.status, 0xC0000035u);
    // An open that the file system refuses writes all ones to the handle variable, unlike a
    // refused name or argument, which leaves the sentinel there.
    EXPECT_EQ(exists.handle, 0xFFFFFFFFu);
    EXPECT_EQ(exists.iosb_status, 0xC0000035u);
    EXPECT_EQ(exists.iosb_information, 4u);
    const Created missing = Create("game:\\nothing.bin", 1);
    EXPECT_EQ(missing.status, 0xC0000034u);
    EXPECT_EQ(missing.handle, 0xFFFFFFFFu);
    EXPECT_EQ(missing.iosb_information, 5u);
    // Errors the host folder does not give: low byte 3, and one without a status.
    recording_.open_error = Error(6, "taken", 0xC0000103);
    // RecordingFileSystem clears open_error as it refuses an open, so it must be set again before
    // the next Create. Here 0xC0000103 ends in byte 0x03 and reports 4.
    EXPECT_EQ(Create("game:\\x", 1).iosb_information, 4u);
    recording_.open_error = Error(1, "no status", 0);
    const Created bare = Create("game:\\x", 1);
    // An error that carries status 0 must not look like success, so 0xC0000002 is returned in its
    // place.
    EXPECT_EQ(bare.status, 0xC0000002u);
    EXPECT_EQ(bare.iosb_information, 5u);
    // A handle-out of 0 writes no handle, and the created file exists.
    const u32 iosb = SentinelStatusBlock();
    EXPECT_EQ(Call(&KIV_IMP(NtCreateFile), {0, 0xC0000000u, Attributes("game:\\new.bin"), iosb, 0, 0, 0, 2, 0}), 0u);
    EXPECT_EQ(Load(iosb + 4), 2u);  // created
    EXPECT_TRUE(std::filesystem::exists(base_ / "game/new.bin"));
  });
}

TEST_F(FileExportsTest, NtOpenFileOpensWithTheOpenOptions) {
  Run([&] {
    const u32 handle = SentinelWord();
    const u32 iosb = SentinelStatusBlock();
    // The fifth argument takes the place of NtCreateFile's options, so 0x20 must again give a
    // synchronous file. There is no disposition to pass, and information 1 confirms a plain open.
    ASSERT_EQ(Call(&KIV_IMP(NtOpenFile), {handle, 0x80000000u, Attributes("game:\\Data\\level1.bin"), iosb, 0x20}), 0u);
    EXPECT_EQ(Load(iosb + 4), 1u);
    EXPECT_TRUE(table().LookupByHandle(Load(handle))->As<FileObject>()->IsSynchronous());
    Close(Load(handle));
    EXPECT_EQ(Call(&KIV_IMP(NtOpenFile), {handle, 0x80000000u, Attributes("game:\\missing.bin"), iosb, 0}), 0xC0000034u);
  });
}

TEST_F(FileExportsTest, NoNameLeavesTheMountRoot) {
  Run([&] {
    const u32 folder = Open("game:\\Data", 0x1);
    // The names climb with either slash, use absolute host paths, or start from an open folder.
    // From game/Data two steps up lead to the folder beside the mount, so
    // "..\\..\\outside\\secret.txt" would reach a real file if the climb were not stopped.
    const struct {
      std::string name;
      u32 root;
    } cases[] = {
        {"game:\\..\\outside\\secret.txt", 0}, {"game:\\..\\..\\..\\etc\\passwd", 0}, {"game:/../outside/secret.txt", 0},
        {"/etc/passwd", 0}, {"\\etc\\passwd", 0}, {base_.string() + "/outside/secret.txt", 0},
        {"..\\..\\outside\\secret.txt", folder}, {"../../game.txt", folder}, {"/etc/passwd", folder},
        {"game:\\..\\game.txt", 0},
    };
    for (const auto& c : cases) {
      // A name refused for a plain open must also be refused when the call might create or
      // overwrite a file, hence three dispositions for each name.
      for (u32 disposition : {1u, 3u, 5u}) {
        const Created created = Create(c.name, disposition, 0, c.root);
        // Which refusal is given depends on the name, so the test accepts four statuses and
        // insists only that the open fails.
        EXPECT_TRUE(created.status == 0xC0000033u || created.status == 0xC0000022u || created.status == 0xC000003Au ||
                    created.status == 0xC0000034u)
            << c.name << " -> " << std::hex << created.status;
        // The expectation has already failed in this case; closing the handle lets the remaining
        // names run without a leftover open file.
        if (created.status == 0) Close(created.handle);
      }
    }
    // The files beside the mount exist with known contents, so a write that got through would show
    // here even if its status looked like a refusal.
    EXPECT_EQ(ReadHost("outside/secret.txt"), "secret");
    EXPECT_EQ(ReadHost("game.txt"), "beside");
    Close(folder);
  });
}

TEST_F(FileExportsTest, OpensAreTraced) {
  Run([&] {
    // The sink has to exist before the calls whose log lines it is asked for.
    log::CaptureSink sink;
    const Created created = Create("game:\\default.xex", 1, 0x20);
    // Access 0xc0000000, attributes 0x80 and share 0x7 are the values that Create passes, so
    // changing them there breaks this text.
    EXPECT_TRUE(sink.Contains("NtCreateFile path=game:\\default.xex access=0xc0000000 attrs=0x80 share=0x7 disp=0x1 "
                              "options=0x20"));
    EXPECT_TRUE(sink.Contains(fmt::format("NtCreateFile -> 0x0 handle={:#x}", created.handle)));
    Create("game:\\missing", 1);
    EXPECT_TRUE(sink.Contains("NtCreateFile failed path='game:\\missing' -> 0xc0000034"));
    Close(created.handle);
  });
}

}  // namespace
}  // namespace kiv::test
