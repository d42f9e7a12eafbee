// The information exports: each class at its minimum length and one byte below, the records they
// write, the status-block rules, changes on the host folder, full attributes and folder listings.
#include "file_exports_fixture.h"

#include "base/capture_sink.h"
#include "kernel/objects/event_object.h"
#include "kernel/objects/semaphore_object.h"

namespace kiv::test {
namespace {

// Most tests use a FaultFile behind handle_, whose answers they set through file_, and one guest
// buffer for the records in both directions. Tests that need real files open their own handle.
class FileInformationTest : public FileExportsTest {
 protected:
  // The base must run first: it creates the record block that Record cuts from and gives the table
  // its runtime.
  void SetUp() override {
    FileExportsTest::SetUp();
    handle_ = OpenFault(&file_);
    buffer_ = Record(0x400);
  }
  // Closing the handle also ends the life of the FaultFile, so file_ must not be used after this.
  void TearDown() override {
    Close(handle_);
    FileExportsTest::TearDown();
  }
  struct Answer {
    u32 status, iosb_status, iosb_information;
  };
  // The file and volume exports take their arguments in the same order, so one helper serves them
  // all. The default ~0u stands for buffer_, which leaves 0 free for testing a missing buffer.
  // Each call gets a fresh sentinel status block.
  Answer Class(ppc::PPCFunc* function, u32 handle, u32 length, u32 info_class, u32 buffer = ~0u) {
    const u32 iosb = SentinelStatusBlock();
    const u32 status = static_cast<u32>(Call(function, {handle, iosb, buffer == ~0u ? buffer_ : buffer, length, info_class}));
    return {status, Load(iosb), Load(iosb + 4)};
  }
  void FillBuffer(u8 value) { std::memset(Host(buffer_), value, 0x400); }
  // Checks the half-open range from `from` up to but not including `to`, so BufferIs(8, 12, 0)
  // covers bytes 8 to 11.
  bool BufferIs(u32 from, u32 to, u8 value) {
    for (u32 i = from; i < to; ++i) {
      if (Host(buffer_)[i] != value) return false;
    }
    return true;
  }

  // Borrowed: the file object behind handle_ owns it.
  FaultFile* file_ = nullptr;
  u32 handle_ = 0;
  u32 buffer_ = 0;
};

TEST_F(FileInformationTest, EachClassNeedsItsMinimumLength) {
  Run([&] {
    // Minimum lengths belong to the export and class together: class 4 needs 40 bytes as a file
    // class but 8 as a volume class.
    const struct {
      ppc::PPCFunc* function;
      u32 info_class, minimum;
    } classes[] = {
        {&KIV_IMP(NtQueryInformationFile), 4, 40},   {&KIV_IMP(NtQueryInformationFile), 6, 8},
        {&KIV_IMP(NtQueryInformationFile), 9, 8},    {&KIV_IMP(NtQueryInformationFile), 14, 8},
        {&KIV_IMP(NtQueryInformationFile), 16, 4},   {&KIV_IMP(NtQueryInformationFile), 17, 4},
        {&KIV_IMP(NtQueryInformationFile), 19, 8},   {&KIV_IMP(NtQueryInformationFile), 26, 4},
        {&KIV_IMP(NtQueryInformationFile), 27, 4},   {&KIV_IMP(NtQueryInformationFile), 32, 4},
        {&KIV_IMP(NtQueryInformationFile), 34, 56},  {&KIV_IMP(NtSetInformationFile), 4, 40},
        {&KIV_IMP(NtSetInformationFile), 10, 16},    {&KIV_IMP(NtSetInformationFile), 11, 16},
        {&KIV_IMP(NtSetInformationFile), 13, 1},     {&KIV_IMP(NtSetInformationFile), 14, 8},
        {&KIV_IMP(NtSetInformationFile), 16, 4},     {&KIV_IMP(NtSetInformationFile), 19, 8},
        {&KIV_IMP(NtSetInformationFile), 20, 8},     {&KIV_IMP(NtSetInformationFile), 23, 8},
        {&KIV_IMP(NtSetInformationFile), 24, 152},   {&KIV_IMP(NtSetInformationFile), 30, 8},
        {&KIV_IMP(NtSetInformationFile), 32, 4},     {&KIV_IMP(NtQueryVolumeInformationFile), 1, 24},
        {&KIV_IMP(NtQueryVolumeInformationFile), 3, 24}, {&KIV_IMP(NtQueryVolumeInformationFile), 4, 8},
        {&KIV_IMP(NtQueryVolumeInformationFile), 5, 16},
    };
    // Class 30 needs a real port in its record, so one is created before the loop and shared by
    // it.
    const u32 port = [&] {
      const u32 out = SentinelWord();
      Call(&KIV_IMP(NtCreateIoCompletion), {out, 0, 0, 0});
      return Load(out);
    }();
    for (const auto& c : classes) {
      SCOPED_TRACE(::testing::Message() << "class " << c.info_class << " minimum " << c.minimum);
      FillBuffer(0xEE);
      // One byte short must fail before the status block is written. For class 13, whose minimum
      // is 1, this passes a length of 0.
      const Answer short_length = Class(c.function, handle_, c.minimum - 1, c.info_class);
      EXPECT_EQ(short_length.status, 0xC0000004u);
      EXPECT_EQ(short_length.iosb_status, kSentinel);
      if (c.minimum > 16) {
        // Index minimum - 1 is the first byte past the short length: with a minimum of 56 the call
        // is given 55 bytes, and byte 55 must keep its fill.
        EXPECT_EQ(Host(buffer_)[c.minimum - 1], 0xEE);
      }
      // The class and length come before the handle.
      EXPECT_EQ(Class(c.function, 0x1234, c.minimum - 1, c.info_class).status, 0xC0000004u);
      // The same bad handle gives the length error one byte below the minimum and the handle error
      // at it, which fixes the order of the two checks.
      EXPECT_EQ(Class(c.function, 0x1234, c.minimum, c.info_class).status, 0xC0000008u);
      // A rename to a fresh name, a completion record naming a port: the set classes' valid records.
      FillBuffer(0);
      if (c.info_class == 30) Store(buffer_, port);
      const u32 name = AnsiString("renamed.bin");
      // The rename record holds a string header at offset 8. The eight bytes copied are two
      // lengths and a pointer, so the characters stay where AnsiString put them.
      if (c.info_class == 10) std::memcpy(Host(buffer_ + 8), Host(name), 8);
      const Answer enough = Class(c.function, handle_, c.minimum, c.info_class);
      // Many of these classes still fail for other reasons, such as being unsupported, so the test
      // only rules out the length and class refusals.
      EXPECT_NE(enough.status, 0xC0000004u);
      EXPECT_NE(enough.status, 0xC0000003u);
    }
    for (auto [function, info_class] : {std::pair{&KIV_IMP(NtQueryInformationFile), 28u},
                                        std::pair{&KIV_IMP(NtQueryInformationFile), 5u},
                                        std::pair{&KIV_IMP(NtSetInformationFile), 28u},
                                        std::pair{&KIV_IMP(NtQueryVolumeInformationFile), 2u}}) {
      // The length is ample and the class is the only complaint. Number 5 is refused here as a
      // file class although it is a valid volume class.
      const Answer bad = Class(function, 0x1234, 0x400, info_class);  // without looking at the handle
      EXPECT_EQ(bad.status, 0xC0000003u) << info_class;
      EXPECT_EQ(bad.iosb_status, kSentinel);
    }
    Close(port);
  });
}

TEST_F(FileInformationTest, QueryClassesWriteTheirRecords) {
  Run([&] {
    file_->stat.path = "";
    FillBuffer(0xEE);
    Answer a = Class(&KIV_IMP(NtQueryInformationFile), handle_, 8, 6);
    EXPECT_EQ(a.status, 0u);
    EXPECT_EQ(a.iosb_information, 8u);
    // FNV-1a 64 of the path plus 0x9E3779B9, and class 26's folded value least significant byte
    // first; the expected bytes come from python3.
    const struct {
      std::string path;
      std::array<u8, 8> identifier;
      std::array<u8, 4> sector;
    } hashes[] = {
        {"", {0xCB, 0xF2, 0x9C, 0xE5, 0x22, 0x59, 0x9C, 0xDE}, {0x52, 0x42, 0xBC, 0x91}},
        {"\\Device\\Cdrom0\\Data\\level1.bin", {0x88, 0xAC, 0xB8, 0x6C, 0xE9, 0xFD, 0x9F, 0x51}, {0x4F, 0x68, 0x06, 0xAA}},
    };
    // The empty path leaves FNV at its starting value 0xCBF29CE484222325. Adding 0x9E3779B9
    // carries into the high word, as 0x84222325 + 0x9E3779B9 = 0x122599CDE, so the result is
    // 0xCBF29CE522599CDE, the first row's bytes in order.
    for (const auto& h : hashes) {
      file_->stat.path = h.path;
      FillBuffer(0xEE);
      // The length is 12 for an 8-byte record, so the four bytes after it tell whether the rest of
      // the buffer was cleared.
      ASSERT_EQ(Class(&KIV_IMP(NtQueryInformationFile), handle_, 12, 6).status, 0u);
      EXPECT_EQ(std::memcmp(Host(buffer_), h.identifier.data(), 8), 0) << h.path;
      EXPECT_TRUE(BufferIs(8, 12, 0));  // the whole length is zeroed first
      a = Class(&KIV_IMP(NtQueryInformationFile), handle_, 4, 26);
      EXPECT_EQ(a.status, 0u);
      EXPECT_EQ(a.iosb_information, 4u);
      EXPECT_EQ(std::memcmp(Host(buffer_), h.sector.data(), 4), 0) << h.path;
    }
    // The position, a zero word, the network-open record.
    const u32 position = Record(8);
    Store<u64>(position, 0x123456789ull);
    // The value is set from its own record and read back into buffer_, so the answer cannot be the
    // test's own input left in place. It needs more than 32 bits, so both halves count.
    ASSERT_EQ(Class(&KIV_IMP(NtSetInformationFile), handle_, 8, 14, position).status, 0u);
    ASSERT_EQ(Class(&KIV_IMP(NtQueryInformationFile), handle_, 8, 14).status, 0u);
    EXPECT_EQ(Load<u64>(buffer_), 0x123456789ull);
    FillBuffer(0xEE);
    a = Class(&KIV_IMP(NtQueryInformationFile), handle_, 4, 17);
    EXPECT_EQ(a.status, 0u);
    EXPECT_EQ(a.iosb_information, 4u);
    EXPECT_TRUE(BufferIs(0, 4, 0));
    EXPECT_TRUE(BufferIs(4, 8, 0xEE));
    file_->stat = {"n", "p", "a", 0x21, 1000, 4096, 11, 22, 33};
    FillBuffer(0xEE);
    // The length, 60, exceeds the 56-byte record. Information reports the 56, the zeroing covers
    // all 60, and byte 60 onward must stay as filled.
    a = Class(&KIV_IMP(NtQueryInformationFile), handle_, 60, 34);
    EXPECT_EQ(a.status, 0u);
    EXPECT_EQ(a.iosb_information, 56u);
    // The record must come from a refreshed stat, not from what was known when the file was
    // opened.
    EXPECT_GE(file_->refreshes, 1);
    // The write time 33 appears twice, as the third and fourth times. The stat lists 1000 before
    // 4096, but the record has them the other way round.
    const u64 expected[] = {11, 22, 33, 33, 4096, 1000};
    for (u32 i = 0; i < 6; ++i) EXPECT_EQ(Load<u64>(buffer_ + 8 * i), expected[i]) << i;
    EXPECT_EQ(Load(buffer_ + 0x30), 0x21u);
    EXPECT_TRUE(BufferIs(0x34, 60, 0));
    EXPECT_TRUE(BufferIs(60, 64, 0xEE));
  });
}

TEST_F(FileInformationTest, UnsupportedQueriesFailAfterZeroingAndUnsupportedSetsSucceed) {
  Run([&] {
    log::CaptureSink sink;
    // These classes pass the class and length checks and fail later, so unlike an unknown class
    // they clear the buffer and write the status block.
    for (u32 info_class : {4u, 9u, 16u, 19u, 32u, 27u}) {
      FillBuffer(0xEE);
      const Answer a = Class(&KIV_IMP(NtQueryInformationFile), handle_, 40, info_class);
      EXPECT_EQ(a.status, 0xC000000Du) << info_class;
      EXPECT_EQ(a.iosb_status, 0xC000000Du);
      EXPECT_EQ(a.iosb_information, 0u);
      EXPECT_TRUE(BufferIs(0, 40, 0)) << info_class;
    }
    EXPECT_TRUE(sink.Contains("NtQueryInformationFile class 4 is unsupported"));
    EXPECT_TRUE(sink.Contains("unimplemented: NtQueryInformationFile(XFileXctdCompressionInformation)"));
    Class(&KIV_IMP(NtQueryInformationFile), handle_, 4, 26);
    EXPECT_TRUE(sink.Contains("unimplemented: XFileSectorInformation"));
    const std::vector<u8> before = file_->bytes;
    // 152 is the largest minimum in this list, that of class 24, so one length gets all five past
    // the length check.
    for (u32 info_class : {11u, 16u, 23u, 24u, 32u}) {
      const Answer a = Class(&KIV_IMP(NtSetInformationFile), handle_, 152, info_class);
      EXPECT_EQ(a.status, 0u) << info_class;
      EXPECT_EQ(a.iosb_status, 0u);
      EXPECT_EQ(a.iosb_information, 0u);
    }
    EXPECT_TRUE(sink.Contains("NtSetInformationFile class 16 is unsupported"));
    // Success here means ignored: neither the file's bytes nor its attributes may have been
    // touched.
    EXPECT_EQ(file_->bytes, before);
    EXPECT_FALSE(file_->attributes);
    // No buffer: the handle is checked, then the call is refused with its status block written.
    for (ppc::PPCFunc* f : {&KIV_IMP(NtQueryInformationFile), &KIV_IMP(NtSetInformationFile)}) {
      // The length suits class 14, so the missing buffer is the only thing wrong with this call.
      const Answer none = Class(f, handle_, 8, 14, 0);
      EXPECT_EQ(none.status, 0xC000000Du);
      EXPECT_EQ(none.iosb_status, 0xC000000Du);
      EXPECT_EQ(none.iosb_information, 0u);
      EXPECT_EQ(Class(f, 0x1234, 8, 14, 0).status, 0xC0000008u);
      // A buffer outside guest memory writes nothing.
      const Answer outside = Class(f, handle_, 8, 14, 0x10);
      // Address 0 is a refusal reported in the status block, whereas the bad address 0x10 fails
      // with the block untouched.
      EXPECT_EQ(outside.status, 0xC0000005u);
      EXPECT_EQ(outside.iosb_status, kSentinel);
    }
    EXPECT_EQ(Class(&KIV_IMP(NtQueryVolumeInformationFile), handle_, 24, 1, 0).status, 0xC000000Du);
  });
}

TEST_F(FileInformationTest, BasicInformationSetsTheTimesGivenThenTheAttributes) {
  Run([&] {
    // A time of 0 means leave it alone. In the third row the times fail, yet the attributes are
    // still set. In the fourth no time is given, so the error that is waiting never comes up and
    // the call succeeds.
    const struct {
      u64 creation, access, write;
      bool times_fail, attributes_fail;
      u32 status;
    } cases[] = {
        {0, 0, 0, false, false, 0},          {5, 0, 7, false, false, 0},          {1, 2, 3, true, false, 0xC0000001},
        {0, 0, 0, true, false, 0},           {0, 0, 9, false, true, 0xC0000001},
    };
    for (const auto& c : cases) {
      // Cleared each round so that values recorded by the previous case cannot satisfy the checks
      // below.
      file_->times.clear();
      file_->attributes.reset();
      // The file fails with 0xC0000022, but the expected status is 0xC0000001: this class does not
      // pass the file's own status on.
      file_->times_error = c.times_fail ? std::optional(Error(1, "times", 0xC0000022)) : std::nullopt;
      file_->attributes_error = c.attributes_fail ? std::optional(Error(1, "attrs", 0xC0000022)) : std::nullopt;
      Store<u64>(buffer_, c.creation);
      Store<u64>(buffer_ + 8, c.access);
      Store<u64>(buffer_ + 16, c.write);
      Store(buffer_ + 0x20, 0x80);
      const Answer a = Class(&KIV_IMP(NtSetInformationFile), handle_, 40, 4);
      EXPECT_EQ(a.status, c.status);
      EXPECT_EQ(a.iosb_status, c.status);
      // Information is the full length even when the call fails.
      EXPECT_EQ(a.iosb_information, 40u);
      EXPECT_EQ(file_->attributes, std::optional<u32>(0x80));
      if (c.creation == 0 && c.access == 0 && c.write == 0) {
        // With three zero times SetTimes must not be called at all, not called with three empty
        // values.
        EXPECT_TRUE(file_->times.empty());
      } else {
        // Mirrors the expected translation: in the second row 5, 0, 7 reaches the file as 5,
        // nothing, 7.
        auto given = [](u64 t) { return t != 0 ? std::optional<u64>(t) : std::nullopt; };
        EXPECT_EQ(file_->times, (std::vector<std::optional<u64>>{given(c.creation), given(c.access), given(c.write)}));
      }
    }
  });
}

TEST_F(FileInformationTest, ChangesReachTheHostFolder) {
  Run([&] {
    const u32 handle = Open("game:\\Data\\level1.bin");
    // Length and allocation.
    Store<u64>(buffer_, 4);
    EXPECT_EQ(Class(&KIV_IMP(NtSetInformationFile), handle, 8, 20).iosb_information, 8u);
    EXPECT_EQ(ReadHost("game/Data/level1.bin"), "0123");
    Store<u64>(buffer_, 2);
    // An allocation of 2 is below the current length of 4, so it cuts the file as setting the
    // length would, from "0123" to "01".
    EXPECT_EQ(Class(&KIV_IMP(NtSetInformationFile), handle, 8, 19).status, 0u);
    EXPECT_EQ(ReadHost("game/Data/level1.bin"), "01");
    // Times: the last write time, in 100 ns units since 1601, reaches the host file.
    const u64 write_time = 132000000000000000ull;
    // Clearing the record leaves the other times at 0, so this call gives the file no creation or
    // access time.
    std::memset(Host(buffer_), 0, 40);
    Store<u64>(buffer_ + 16, write_time);
    EXPECT_EQ(Class(&KIV_IMP(NtSetInformationFile), handle, 40, 4).status, 0u);
    ASSERT_EQ(Class(&KIV_IMP(NtQueryInformationFile), handle, 56, 34).status, 0u);
    // The time is a whole number of seconds, 13,200,000,000 since 1601, so it survives a host that
    // keeps coarser time stamps than 100 ns.
    EXPECT_EQ(Load<u64>(buffer_ + 0x10), write_time);
    EXPECT_EQ(Load<u64>(buffer_ + 0x28), 2u);
    // Rename within the mount.
    const u32 name = AnsiString("game:\\Data\\renamed.bin");
    std::memset(Host(buffer_), 0, 16);
    // The zeroed words before the string mean no replacing and no root folder, so the new name
    // must be a full guest path.
    std::memcpy(Host(buffer_ + 8), Host(name), 8);
    const Answer renamed = Class(&KIV_IMP(NtSetInformationFile), handle, 16, 10);
    EXPECT_EQ(renamed.status, 0u);
    EXPECT_EQ(renamed.iosb_information, 16u);
    EXPECT_TRUE(std::filesystem::exists(base_ / "game/Data/renamed.bin"));
    EXPECT_FALSE(std::filesystem::exists(base_ / "game/Data/level1.bin"));
    // Delete on close.
    log::CaptureSink sink;
    // The record of class 13 is a single byte, and a nonzero value sets the flag.
    Host(buffer_)[0] = 1;
    EXPECT_EQ(Class(&KIV_IMP(NtSetInformationFile), handle, 1, 13).status, 0u);
    // The message has the new name, so the open file must have followed its own rename.
    EXPECT_TRUE(sink.Contains("NtSetInformationFile set the delete on close flag of renamed.bin to true"));
    // The deletion belongs to the close, so the host file can be checked only after it.
    Close(handle);
    EXPECT_FALSE(std::filesystem::exists(base_ / "game/Data/renamed.bin"));
  });
}

TEST_F(FileInformationTest, RefusedRenamesWriteNothing) {
  Run([&] {
    const u32 handle = Open("game:\\Data\\level2.bin");
    const u32 semaphore = *table().Insert(KernelObject::Make<SemaphoreObject>(0, 1), {});
    // Three kinds of refusal: a forbidden character gives 0xC0000033, an empty name or one ending
    // in a separator gives 0xC000000D, and a root that is not an open file gives 0xC0000008.
    const struct {
      std::string name;
      u32 root;
      u32 status;
    } cases[] = {
        {"game:\\a;b", 0, 0xC0000033},  {"game:\\a=b", 0, 0xC0000033}, {"game:\\a\x7F", 0, 0xC0000033},
        {"game:\\a\x80", 0, 0xC0000033}, {"game:\\a?", 0, 0xC0000033},  {"game:\\Data\\", 0, 0xC000000D},
        {"game:\\Data/", 0, 0xC000000D}, {"", 0, 0xC000000D},          {"b.bin", semaphore, 0xC0000008},
        {"b.bin", 0x1234, 0xC0000008},
    };
    for (const auto& c : cases) {
      const u32 name = AnsiString(c.name);
      std::memset(Host(buffer_), 0, 16);
      // The root handle sits at offset 4, between the replace word and the string header.
      Store(buffer_ + 4, c.root);
      std::memcpy(Host(buffer_ + 8), Host(name), 8);
      const Answer a = Class(&KIV_IMP(NtSetInformationFile), handle, 16, 10);
      EXPECT_EQ(a.status, c.status) << c.name;
      EXPECT_EQ(a.iosb_status, kSentinel) << c.name;
    }
    // Out of the mount: refused by the file system, the file stays.
    for (const char* outside : {"game:\\..\\outside\\moved.txt", "/tmp/moved.txt", "..\\..\\game.txt"}) {
      const u32 name = AnsiString(outside);
      std::memset(Host(buffer_), 0, 16);
      // Replacing is allowed here, so an existing target such as game.txt cannot be the reason for
      // the refusal.
      Store(buffer_, 1);
      std::memcpy(Host(buffer_ + 8), Host(name), 8);
      EXPECT_NE(Class(&KIV_IMP(NtSetInformationFile), handle, 16, 10).status, 0u) << outside;
    }
    // The source must still be under its old name with its contents, and nothing may have appeared
    // or changed beside the mount.
    EXPECT_EQ(ReadHost("game/Data/level2.bin"), "abc");
    EXPECT_EQ(ReadHost("game.txt"), "beside");
    EXPECT_FALSE(std::filesystem::exists(base_ / "outside/moved.txt"));
    Close(semaphore);
    Close(handle);
  });
}

TEST_F(FileInformationTest, VolumeClassesAnswerFromTheVolume) {
  Run([&] {
    // Distinct values let each field be recognised in the records below. The name's six characters
    // matter for the length arithmetic of class 5.
    file_->volume = {"FATXYZ", 0x2, 255, 1000, 400, 8, 512};
    log::CaptureSink sink;
    FillBuffer(0xEE);
    Answer a = Class(&KIV_IMP(NtQueryVolumeInformationFile), handle_, 24, 1);
    EXPECT_EQ(a.status, 0u);
    // Information is 17 although the minimum length is 24 and all 24 bytes are cleared.
    EXPECT_EQ(a.iosb_information, 17u);
    EXPECT_TRUE(BufferIs(0, 24, 0));
    a = Class(&KIV_IMP(NtQueryVolumeInformationFile), handle_, 24, 3);
    EXPECT_EQ(a.iosb_information, 24u);
    EXPECT_EQ(Load<u64>(buffer_), 1000u);
    EXPECT_EQ(Load<u64>(buffer_ + 8), 400u);
    EXPECT_EQ(Load(buffer_ + 0x10), 8u);
    EXPECT_EQ(Load(buffer_ + 0x14), 512u);
    a = Class(&KIV_IMP(NtQueryVolumeInformationFile), handle_, 8, 4);
    EXPECT_EQ(a.iosb_information, 8u);
    EXPECT_EQ(Load(buffer_), 0x22u);
    EXPECT_EQ(Load(buffer_ + 4), 0u);
    EXPECT_TRUE(sink.Contains("unimplemented: XFileFsDeviceInformation"));
    FillBuffer(0xEE);
    // The fixed part takes 12 bytes and the name 6, so a length of 18 is an exact fit.
    a = Class(&KIV_IMP(NtQueryVolumeInformationFile), handle_, 18, 5);
    EXPECT_EQ(a.status, 0u);
    EXPECT_EQ(a.iosb_information, 18u);
    EXPECT_EQ(Load(buffer_), 2u);
    EXPECT_EQ(Load(buffer_ + 4), 255u);
    EXPECT_EQ(Load(buffer_ + 8), 6u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(Host(buffer_ + 12)), 6), "FATXYZ");
    // A name that does not fit: the first 12 bytes, information 12.
    FillBuffer(0xEE);
    // At length 16 only 4 bytes remain for a 6-byte name. None of it is copied, not even a part,
    // but the length field still says 6, so the caller can work out the size it needs.
    a = Class(&KIV_IMP(NtQueryVolumeInformationFile), handle_, 16, 5);
    EXPECT_EQ(a.status, 0x80000005u);
    EXPECT_EQ(a.iosb_status, 0x80000005u);
    EXPECT_EQ(a.iosb_information, 12u);
    EXPECT_EQ(Load(buffer_ + 8), 6u);
    EXPECT_TRUE(BufferIs(12, 16, 0));
    EXPECT_TRUE(BufferIs(16, 20, 0xEE));
    // Only the log line is checked for this class; its status is left open.
    Class(&KIV_IMP(NtQueryVolumeInformationFile), handle_, 24, 7);
    EXPECT_TRUE(sink.Contains("unimplemented: Info Class 0x00000007"));
  });
}

TEST_F(FileInformationTest, FullAttributesOfAPath) {
  Run([&] {
    const u32 out = Record(64);
    // The record ends at 0x34, so the fill byte there shows that the export writes 52 bytes, four
    // fewer than class 34 reports for the same fields.
    std::memset(Host(out), 0xEE, 64);
    log::CaptureSink sink;
    ASSERT_EQ(Call(&KIV_IMP(NtQueryFullAttributesFile), {Attributes("\\??\\game:\\Data\\level1.bin"), out}), 0u);
    // The file system sees the name without its prefix, while the trace line below keeps the name
    // as the title passed it.
    EXPECT_EQ(recording_.names.back(), "game:\\Data\\level1.bin");
    EXPECT_EQ(Load<u64>(out + 0x28), 10u);
    // The fourth time repeats the write time, as in class 34.
    EXPECT_EQ(Load<u64>(out + 0x18), Load<u64>(out + 0x10));
    EXPECT_EQ(Host(out)[0x34], 0xEE);  // not written
    EXPECT_TRUE(sink.Contains("NtQueryFullAttributesFile path=\\??\\game:\\Data\\level1.bin"));
    EXPECT_TRUE(sink.Contains("NtQueryFullAttributesFile -> 0x0 size=10"));
    // Relative to an open folder.
    const u32 folder = Open("game:\\Data", 0x1);
    ASSERT_EQ(Call(&KIV_IMP(NtQueryFullAttributesFile), {Attributes("level2.bin", folder), out}), 0u);
    EXPECT_EQ(Load<u64>(out + 0x28), 3u);
    const u32 semaphore = *table().Insert(KernelObject::Make<SemaphoreObject>(0, 1), {});
    std::memset(Host(out), 0xEE, 64);
    // The attribute records are built while this table is initialised, so the folder and the
    // semaphore must already be open.
    const struct {
      u32 attributes, out;
      u32 status;
    } cases[] = {
        {Attributes("level2.bin", semaphore), out, 0xC0000008}, {Attributes("game:\\a?"), out, 0xC0000033},
        {Attributes("game:\\missing"), out, 0xC0000034},       {Attributes("missing", folder), out, 0xC0000034},
        {Attributes("game:\\..\\game.txt"), out, 0xC0000033},  {Attributes("..\\..\\game.txt", folder), out, 0xC0000033},
        {0, out, 0xC000000D}, {Attributes("game:\\default.xex"), 0, 0xC000000D},
        {Attributes("game:\\default.xex"), 0x10, 0xC0000005},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(Call(&KIV_IMP(NtQueryFullAttributesFile), {c.attributes, c.out}), c.status);
      // The buffer is filled once before the loop, so a write by an earlier case would also show
      // in the later ones.
      EXPECT_EQ(Host(out)[0], 0xEE);
    }
    EXPECT_TRUE(sink.Contains("NtQueryFullAttributesFile -> 0xc0000034"));
    Close(semaphore);
    Close(folder);
  });
}

TEST_F(FileInformationTest, FolderListingsAndTheirSignals) {
  Run([&] {
    const u32 folder = Open("game:\\Data", 0x1);
    const u32 routine = APCRoutine();
    const u32 event = *table().CreateEvent(true, false);
    // Fixes the buffer and the APC context 0x99, which the recorded run must later show as its
    // first argument.
    auto query = [&](u32 handle, u32 event_handle, u32 apc, u32 iosb, u32 length, u32 pattern, u32 restart) {
      return static_cast<u32>(Call(&KIV_IMP(NtQueryDirectoryFile),
                                   {handle, event_handle, apc, 0x99, iosb, buffer_, length, pattern, restart}));
    };
    // Reads the state from the event object itself, without a wait that could change it.
    auto signalled = [&] {
      u32 type = 0, state = 0;
      table().LookupByHandle(event)->As<EventObject>()->Query(&type, &state);
      return state != 0;
    };
    // Every name of the folder, then no more; nothing beside the mount root is listed.
    std::vector<std::string> names;
    u32 iosb = SentinelStatusBlock();
    // The first query restarts the listing and carries the event and the APC. The later ones pass
    // neither, so the signal and the one APC run are due to this call alone.
    u32 status = query(folder, event, routine, iosb, 1024, 0, 1);
    while (status == 0) {
      EXPECT_EQ(Load(iosb + 4), 1024u);  // the length argument, whatever the record's size
      // The record has the name's length at offset 60 and its characters from 64. The name is
      // built from that length and not from a terminator.
      names.emplace_back(reinterpret_cast<char*>(Host(buffer_ + 64)), Load(buffer_ + 60));
      status = query(folder, 0, 0, iosb, 1024, 0, 0);
    }
    EXPECT_EQ(status, 0x80000006u);
    // A host folder has no fixed listing order, so the names are sorted first. Capitals sort
    // before small letters, which puts "Sub" in front.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Sub", "level1.bin", "level2.bin", "readme.txt"}));
    EXPECT_TRUE(signalled());
    // The APC stays pending until its thread waits alertably, so the runs can be compared only
    // after this.
    AlertableWait();
    EXPECT_EQ(APCRuns(), (std::vector<APCRun>{{0x99, iosb, 0}}));
    // A warning: information 0, no event, no APC.
    table().LookupByHandle(event)->As<EventObject>()->Reset();
    APCRuns().clear();
    EXPECT_EQ(query(folder, event, routine, iosb, 1024, 0, 0), 0x80000006u);
    EXPECT_EQ(Load(iosb), 0x80000006u);
    EXPECT_EQ(Load(iosb + 4), 0u);
    EXPECT_FALSE(signalled());
    // Without this wait an APC queued by mistake would still be pending, and the empty list would
    // prove nothing.
    AlertableWait();
    EXPECT_TRUE(APCRuns().empty());
    // Patterns.
    const struct {
      std::string pattern;
      u32 status;
    } patterns[] = {{"*.bin", 0}, {"level?.bin", 0}, {"read*", 0}, {"*b", 0xC000000D}, {"a|b", 0xC000000D},
                    {"a\x01", 0xC000000D}, {"*.xex", 0xC000000F}};
    for (const auto& p : patterns) {
      iosb = SentinelStatusBlock();
      // Restart is 1 so that each pattern begins a new search and does not continue the previous
      // one.
      EXPECT_EQ(query(folder, 0, 0, iosb, 1024, AnsiString(p.pattern), 1), p.status) << p.pattern;
      if (p.status == 0xC000000D) {
        // A malformed pattern is refused before the status block is written.
        EXPECT_EQ(Load(iosb), kSentinel) << p.pattern;
      }
    }
    // Lengths and handles.
    iosb = SentinelStatusBlock();
    // The smallest length is 72. One byte less fails with the block untouched, while the call
    // below passes that check and reports its bad handle in the block.
    EXPECT_EQ(query(folder, 0, 0, iosb, 71, 0, 1), 0xC0000004u);
    EXPECT_EQ(Load(iosb), kSentinel);
    EXPECT_EQ(query(event, 0, 0, iosb, 72, 0, 1), 0xC0000008u);
    EXPECT_EQ(Load(iosb), 0xC0000008u);
    EXPECT_EQ(Load(iosb + 4), 0u);
    // Calls the export directly because query always passes buffer_, and this case needs an
    // address that cannot be written.
    EXPECT_EQ(static_cast<u32>(Call(&KIV_IMP(NtQueryDirectoryFile), {folder, 0, 0, 0, iosb, 0x10, 1024, 0, 1})),
              0xC0000005u);
    Close(event);
    Close(folder);
  });
}

TEST_F(FileInformationTest, FlushesReportEveryOutcomeInTheStatusBlock) {
  Run([&] {
    u32 iosb = SentinelStatusBlock();
    EXPECT_EQ(Call(&KIV_IMP(NtFlushBuffersFile), {handle_, iosb}), 0u);
    EXPECT_EQ(Load(iosb), 0u);
    EXPECT_EQ(Load(iosb + 4), 0u);
    file_->flush_error = Error(1, "disk", 0xC000007F);
    // A flush passes the file's own status on, unlike the basic information class, which turns a
    // failure into 0xC0000001.
    EXPECT_EQ(Call(&KIV_IMP(NtFlushBuffersFile), {handle_, iosb}), 0xC000007Fu);
    EXPECT_EQ(Load(iosb), 0xC000007Fu);
    file_->flush_error = Error(1, "no status", 0);
    // An error without a status becomes 0xC0000002, as it does for opens, so that a failed flush
    // cannot be read as success.
    EXPECT_EQ(Call(&KIV_IMP(NtFlushBuffersFile), {handle_, iosb}), 0xC0000002u);
    iosb = SentinelStatusBlock();
    // A bad handle is reported in the status block too, where the information classes leave the
    // block alone.
    EXPECT_EQ(Call(&KIV_IMP(NtFlushBuffersFile), {0x1234, iosb}), 0xC0000008u);
    EXPECT_EQ(Load(iosb), 0xC0000008u);
    EXPECT_EQ(Load(iosb + 4), 0u);
    // The last flush_error is still set, so the file fails as before. With no status block to
    // fill, the result is still returned.
    EXPECT_EQ(Call(&KIV_IMP(NtFlushBuffersFile), {handle_, 0}), 0xC0000002u);
  });
}

}  // namespace
}  // namespace kiv::test
