// File objects over a recording in-memory file and over the host-folder file system: the read
// transfer's checks and position rule, scatter reads, writes, directory queries, ports and the
// completion event.
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/platform/wait.h"
#include "host/standins/host_file_system.h"
#include "kernel/memory/physical_heap.h"
#include "kernel/objects/file_object.h"
#include "kernel/objects/io_completion_object.h"
#include "object_fixture.h"

namespace kiv::test {
namespace {

// An in-memory file: bytes, a size, an injectable error, a fixed directory listing.
class MemoryFile final : public filesystem::IFile {
 public:
  std::vector<u8> bytes;
  // While set, Read, Write and SetLength return this error before touching the bytes; Stat ignores
  // it, so the size can still be read.
  std::optional<Error> fail;
  std::vector<std::string> listing;
  // Counts the calls of Search, which lets a test tell a restarted enumeration from a newly made
  // one.
  int searches = 0;

  filesystem::FileStat Stat() override {
    filesystem::FileStat stat;
    stat.name = "file";
    stat.absolute_path = "/host/file";
    stat.size = bytes.size();
    return stat;
  }
  void Refresh() override {}
  filesystem::FileVolumeInfo QueryVolume() override { return {}; }
  // The end check comes before the subtraction, so `bytes.size() - offset` cannot wrap. A read at
  // or past the end gives 0 bytes and no error; one that crosses it is cut: 100 bytes at 19990 of
  // 20000 gives 10.
  std::expected<std::size_t, Error> Read(std::span<u8> buffer, u64 offset) override {
    if (fail) return std::unexpected(*fail);
    if (offset >= bytes.size()) return 0;
    const std::size_t n = std::min<std::size_t>(buffer.size(), bytes.size() - offset);
    std::memcpy(buffer.data(), bytes.data() + offset, n);
    return n;
  }
  std::expected<std::size_t, Error> Write(std::span<const u8> buffer, u64 offset) override {
    if (fail) return std::unexpected(*fail);
    // The vector grows before the copy, so a write past the end zero-fills the gap; a write inside
    // the file leaves the size alone.
    if (bytes.size() < offset + buffer.size()) bytes.resize(offset + buffer.size());
    std::memcpy(bytes.data() + offset, buffer.data(), buffer.size());
    return buffer.size();
  }
  std::expected<void, Error> SetLength(u64 length) override {
    if (fail) return std::unexpected(*fail);
    bytes.resize(length);
    return {};
  }
  std::expected<void, Error> Flush() override { return {}; }
  std::expected<void, Error> SetAttributes(u32) override { return {}; }
  std::expected<void, Error> SetTimes(std::optional<u64>, std::optional<u64>, std::optional<u64>) override { return {}; }
  void SetDeleteOnClose(bool) override {}
  // Defined below ListingSearch, because it needs the complete type to make one.
  std::expected<std::unique_ptr<filesystem::IFileSearch>, Error> Search(std::string_view pattern) override;
  std::optional<std::span<const u8>> MapView() override { return std::nullopt; }
};

// Enumerates its own copy of the names and gives every field a fixed or index-derived value, so a
// test can state each byte of the resulting directory record.
class ListingSearch final : public filesystem::IFileSearch {
 public:
  explicit ListingSearch(std::vector<std::string> names) : names_(std::move(names)) {}
  std::optional<filesystem::FileStat> Next() override {
    if (next_ >= names_.size()) return std::nullopt;
    // Taken before next_ moves on, so GetIndex names the entry just returned. The size follows
    // from it too: the second entry has index 1 and size 101.
    current_ = static_cast<u32>(next_);
    filesystem::FileStat stat;
    stat.name = names_[next_++];
    stat.size = 100 + current_;
    stat.allocation_size = 4096;
    stat.attributes = 0x80;
    stat.creation_time = 1;
    stat.last_access_time = 2;
    stat.last_write_time = 3;
    return stat;
  }
  // Rewinds only the cursor; GetIndex keeps its old answer until the following Next.
  void Restart() override { next_ = 0; }
  u32 GetIndex() const override { return current_; }

 private:
  std::vector<std::string> names_;
  std::size_t next_ = 0;
  u32 current_ = 0;
};

// Matches by prefix, not by wildcard: "b" selects "beta" and "bravo", and an empty pattern selects
// everything. The names are copied, so changing the listing later does not affect a search already
// made.
std::expected<std::unique_ptr<filesystem::IFileSearch>, Error> MemoryFile::Search(std::string_view pattern) {
  ++searches;
  std::vector<std::string> names;
  for (const auto& name : listing) {
    if (pattern.empty() || name.starts_with(pattern)) names.push_back(name);
  }
  return std::make_unique<ListingSearch>(std::move(names));
}

// Each test gets a fresh table holding one file object over a 20000-byte MemoryFile, plus a zeroed
// 64 KiB guest buffer to transfer through.
class FileObjectTest : public ObjectTableTest {
 protected:
  void SetUp() override {
    ObjectTableTest::SetUp();
    table().SetRuntime(&runtime_);
    auto file = std::make_unique<MemoryFile>();
    // The raw pointer is taken before ownership moves to the file object; it is valid only as long
    // as that object lives.
    memory_ = file.get();
    // Byte i holds 7 * i modulo 256, so neighbouring offsets differ: byte 1 is 7, byte 100 is 188,
    // byte 150 is 26. Byte 0 is 0, the same as untouched guest memory, which is why some checks
    // look at byte 1.
    for (int i = 0; i < 20000; ++i) memory_->bytes.push_back(static_cast<u8>(i * 7));
    auto handle = table().CreateFileObject(std::move(file), false);
    ASSERT_TRUE(handle);
    file_handle_ = *handle;
    // The pin keeps the object alive for the raw object_ pointer, even if a test closes the
    // handle.
    pin_ = table().LookupByHandle(file_handle_);
    object_ = pin_->As<FileObject>();
    buffer_ = GuestBlock(0x10000);
  }
  void TearDown() override {
    // The pin is let go before the base class destroys the table.
    pin_ = {};
    ObjectTableTest::TearDown();
  }
  // A completion port and its handle.
  std::pair<u32, IOCompletionObject*> MakePort() {
    auto handle = table().Insert(KernelObject::Make<IOCompletionObject>(), {});
    EXPECT_TRUE(handle);
    ObjectPin pin = table().LookupByHandle(*handle);
    // The local pin ends here, so the returned pointer relies on the handle staying open.
    return {*handle, pin->As<IOCompletionObject>()};
  }
  // Polls with a zero timeout. A successful wait consumes the auto-reset event, so asking twice
  // after one signal gives true, then false.
  bool EventSet() { return platform::Wait(object_->GetWaitHandle(), false, 0) == platform::WaitResult::kSuccess; }

  MemoryFile* memory_ = nullptr;
  u32 file_handle_ = 0;
  ObjectPin pin_;
  FileObject* object_ = nullptr;
  u32 buffer_ = 0;
};

TEST_F(FileObjectTest, ReadsMoveThePositionByTheTransferRule) {
  u32 n = 0xDEAD;
  // A nonzero explicit offset sets the position to offset plus bytes read: 100 + 50 = 150. The
  // next read, at kCurrentPosition, starts there and ends at 160.
  EXPECT_EQ(object_->Read(runtime_, buffer_, 50, 100, &n, 0, false), 0u);
  EXPECT_EQ(n, 50u);
  EXPECT_EQ(object_->GetPosition(), 150u);
  EXPECT_EQ(membase()[buffer_], memory_->bytes[100]);
  EXPECT_EQ(object_->Read(runtime_, buffer_, 10, FileObject::kCurrentPosition, &n, 0, false), 0u);
  EXPECT_EQ(object_->GetPosition(), 160u);
  EXPECT_EQ(membase()[buffer_], memory_->bytes[150]);
  // Offset 0 reads from the start but advances from where the position was.
  EXPECT_EQ(object_->Read(runtime_, buffer_, 8, 0, &n, 0, false), 0u);
  // Byte 1 of the file is 7, while the previous read left byte 151 here, which is 33; a match
  // therefore proves the data came from the start. The position goes from 160 to 168, not to 8.
  EXPECT_EQ(membase()[buffer_ + 1], memory_->bytes[1]);
  EXPECT_EQ(object_->GetPosition(), 168u);
  // At and past the end: short, then zero counts, never an error.
  EXPECT_EQ(object_->Read(runtime_, buffer_, 100, 19990, &n, 0, false), 0u);
  EXPECT_EQ(n, 10u);
  // Only the 10 bytes really read count: 19990 + 10, not 19990 + 100.
  EXPECT_EQ(object_->GetPosition(), 20000u);
  EXPECT_EQ(object_->Read(runtime_, buffer_, 100, FileObject::kCurrentPosition, &n, 0, false), 0u);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(object_->Read(runtime_, buffer_, 100, 50000, &n, 0, false), 0u);
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(EventSet());  // no notify
}

TEST_F(FileObjectTest, ReadRefusalsGiveAnAccessViolationAndLeaveThePosition) {
  // A nonzero starting position makes an unwanted move visible in either direction.
  object_->SetPosition(7);
  u32 n = 0xDEAD;
  // The end reaches 2^32 (the buffer ends on the last guest byte).
  EXPECT_EQ(object_->Read(runtime_, 0xFFFFFF00u, 0x100, 0, &n, 0, false), 0xC0000005u);
  // The count is overwritten with zero on a refusal, so the caller does not see the old 0xDEAD.
  EXPECT_EQ(n, 0u);
  // A read-only page, and a range from a virtual heap into a physical one.
  ASSERT_TRUE(space_.LookupHeap(buffer_)->Protect(buffer_, 0x1000, kProtectRead));
  EXPECT_EQ(object_->Read(runtime_, buffer_, 16, 0, &n, 0, false), 0xC0000005u);
  // 0x9FFFFFF0 + 0x20 ends at 0xA0000010, past the 0xA0000000 boundary between the two heaps.
  EXPECT_EQ(object_->Read(runtime_, 0x9FFFFFF0u, 0x20, 0, &n, 0, false), 0xC0000005u);
  EXPECT_EQ(object_->GetPosition(), 7u);
  // A file-system error with an error status ends with no bytes and the position unchanged.
  memory_->fail = Error(1, "broken", 0xC0000185u);
  // Uses the second page, because the first was made read-only above and would be refused before
  // the file is asked. With notify set, the event is signalled even though the read failed.
  EXPECT_EQ(object_->Read(runtime_, buffer_ + 0x1000, 16, 0, &n, 0, true), 0xC0000185u);
  EXPECT_EQ(object_->GetPosition(), 7u);
  EXPECT_TRUE(EventSet());
}

TEST_F(FileObjectTest, ALengthZeroReadWithNotifyPostsAndSetsTheEvent) {
  auto [port_handle, port] = MakePort();
  object_->RegisterIOCompletionPort(runtime_, 0x11, port_handle);
  // No bytes move and the count pointer is null, yet the completion is still delivered. The packet
  // joins the key given at registration with the context passed to this call.
  EXPECT_EQ(object_->Read(runtime_, buffer_, 0, 0, nullptr, 0xC0C0, true), 0u);
  IONotification note{};
  ASSERT_TRUE(port->Wait(0, &note));
  EXPECT_EQ(note.completion_key, 0x11u);
  EXPECT_EQ(note.apc_context, 0xC0C0u);
  EXPECT_EQ(note.status, 0u);
  EXPECT_EQ(note.information, 0u);
  EXPECT_TRUE(EventSet());
  EXPECT_FALSE(EventSet());  // auto-reset
}

TEST_F(FileObjectTest, PostsToEveryBindingAndTheDestructorClosesTheDuplicates) {
  auto [first_handle, first] = MakePort();
  auto [second_handle, second] = MakePort();
  object_->RegisterIOCompletionPort(runtime_, 1, first_handle);
  object_->RegisterIOCompletionPort(runtime_, 2, first_handle);
  object_->RegisterIOCompletionPort(runtime_, 3, second_handle);
  object_->RegisterIOCompletionPort(runtime_, 4, 0x12345678);  // no such handle: nothing bound
  // One read posts one packet for each binding, so the first port, bound twice, receives two in
  // registration order (keys 1 and 2) and the second port receives one.
  EXPECT_EQ(object_->Read(runtime_, buffer_, 32, 0, nullptr, 9, true), 0u);
  IONotification note{};
  ASSERT_TRUE(first->Wait(0, &note));
  EXPECT_EQ(note.completion_key, 1u);
  EXPECT_EQ(note.information, 32u);
  ASSERT_TRUE(first->Wait(0, &note));
  EXPECT_EQ(note.completion_key, 2u);
  EXPECT_FALSE(first->Wait(0, &note));
  ASSERT_TRUE(second->Wait(0, &note));
  EXPECT_EQ(note.completion_key, 3u);

  // This pin keeps the port reachable, so its handle list can be inspected after the file object
  // is gone.
  ObjectPin first_pin = table().LookupByHandle(first_handle);
  EXPECT_EQ(first_pin->GetHandles().size(), 3u);  // the title's and two duplicates
  // The fixture's pin must go first: with it held, closing the handle would not run the
  // destructor, and the duplicates would still be open at the checks below. From here on object_
  // must not be used.
  pin_ = {};
  ASSERT_TRUE(table().CloseHandle(file_handle_));
  EXPECT_EQ(first_pin->GetHandles().size(), 1u);
  EXPECT_EQ(table().LookupByHandle(second_handle)->GetHandles().size(), 1u);
}

TEST_F(FileObjectTest, ScatterReadsFillOnePagePerEntry) {
  const u32 array = GuestBlock(16);
  const u32 pages = GuestBlock(0x4000);
  // The entries run backwards: entry 0 names pages + 0x3000 and entry 3 names pages + 0. Data
  // landing in descending pages shows that the array, not adjacency, decides where each chunk
  // goes.
  for (u32 i = 0; i < 4; ++i) StoreBE<u32>(membase() + array + 4 * i, pages + 0x1000 * (3 - i));
  u32 n = 0;
  // 10000 bytes split into 4096 + 4096 + 1808, so three entries are used. The third page, pages +
  // 0x1000, is filled up to byte 1807; byte 1808 and the whole fourth page keep their zeroes.
  EXPECT_EQ(object_->ReadScatter(runtime_, array, 10000, 100, &n, 0), 0u);
  EXPECT_EQ(n, 10000u);
  EXPECT_EQ(membase()[pages + 0x3000], memory_->bytes[100]);
  EXPECT_EQ(membase()[pages + 0x2000], memory_->bytes[100 + 4096]);
  EXPECT_EQ(membase()[pages + 0x1000 + 1807], memory_->bytes[100 + 8192 + 1807]);
  EXPECT_EQ(membase()[pages + 0x1000 + 1808], 0);
  EXPECT_EQ(membase()[pages], 0);
  EXPECT_TRUE(EventSet());
  // A bad page ends the loop without counting that chunk.
  StoreBE<u32>(membase() + array + 4, 0xFFFFF800u);
  EXPECT_EQ(object_->ReadScatter(runtime_, array, 10000, 0, &n, 0), 0xC0000005u);
  EXPECT_EQ(n, 4096u);
}

TEST_F(FileObjectTest, WritesAdvanceFromThePositionAndRefuseUnreadableBuffers) {
  auto [port_handle, port] = MakePort();
  object_->RegisterIOCompletionPort(runtime_, 5, port_handle);
  std::memcpy(membase() + buffer_, "abcd", 4);
  object_->SetPosition(10);
  u32 n = 0;
  // Unlike a read, a write moves the position by the bytes written whatever the offset: 10 + 4 =
  // 14, though the data went to 1000. The next write, at kCurrentPosition, lands at 14 and leaves
  // 18.
  EXPECT_EQ(object_->Write(runtime_, buffer_, 4, 1000, &n, 0x77), 0u);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(object_->GetPosition(), 14u);  // from where it was, not from the offset
  EXPECT_EQ(memory_->bytes[1000], 'a');
  EXPECT_EQ(object_->Write(runtime_, buffer_, 4, FileObject::kCurrentPosition, &n, 0), 0u);
  EXPECT_EQ(memory_->bytes[14], 'a');

  const u32 protected_page = GuestBlock(0x1000);
  // Protection 0 removes all access; a file write has to read the guest buffer, so it is refused.
  ASSERT_TRUE(space_.LookupHeap(protected_page)->Protect(protected_page, 0x1000, 0));
  // Three ranges that cannot be read: one ending exactly at 2^32, one on the page without access,
  // and one running from 0x9FFFFFFC to 0xA0000004 across two heaps.
  for (auto [address, length] : {std::pair<u32, u32>{0xFFFFFFF0u, 0x10}, {protected_page, 4}, {0x9FFFFFFCu, 8}}) {
    // Reset each time round, so that the zero checked below must come from this call.
    n = 0xDEAD;
    EXPECT_EQ(object_->Write(runtime_, address, length, 0, &n, 0), 0xC0000005u) << std::hex << address;
    EXPECT_EQ(n, 0u);
  }
  memory_->fail = Error(1, "full", 0xC000007Fu);
  EXPECT_EQ(object_->Write(runtime_, buffer_, 4, 0, &n, 0), 0xC000007Fu);
  // 10 + 4 + 4 from the two good writes; the three refusals and the file error added nothing.
  EXPECT_EQ(object_->GetPosition(), 18u);
  // Every write posts and sets the event, the refused ones too.
  int posted = 0;
  IONotification note{};
  while (port->Wait(0, &note)) ++posted;
  // Two good writes, three refused buffers and one file error. The note still holds the last
  // packet taken, that of the file error, because the Wait that ends the loop finds nothing to
  // deliver.
  EXPECT_EQ(posted, 6);
  EXPECT_EQ(note.status, 0xC000007Fu);
  EXPECT_TRUE(EventSet());
}

TEST_F(FileObjectTest, APhysicalReadTellsTheWriteWatchers) {
  struct Watcher {
    int calls = 0;
    u32 start = 0;
    // A static function, since the registration takes a plain callback and a context pointer,
    // which is cast back to the watcher here. It returns the range it was given, unwidened.
    static std::pair<u32, u32> On(void* context, u32 start, u32 length, bool) {
      auto* self = static_cast<Watcher*>(context);
      ++self->calls;
      self->start = start;
      return {start, length};
    }
  } watcher;
  // The view at 0xA0000000 shows physical memory from 0, so guest address 0xA2000000 is physical
  // 0x02000000.
  constexpr u32 kView = 0xA0000000u, kPhysical = 0x02000000u;
  auto* view = static_cast<PhysicalHeap*>(space_.LookupHeap(kView));
  ASSERT_TRUE(view->AllocFixed(kView + kPhysical, 0x10000, 0x10000, kAllocReserve | kAllocCommit, kProtectRead | kProtectWrite));
  void* registration = space_.RegisterPhysicalMemoryInvalidationCallback(&Watcher::On, &watcher);
  // The callback is registered first, then the watch is set on this physical range; the read below
  // falls inside it.
  space_.EnablePhysicalMemoryAccessCallbacks(kPhysical, 0x10000, true, false);
  u32 n = 0;
  EXPECT_EQ(object_->Read(runtime_, kView + kPhysical + 0x2000, 64, 0, &n, 0, false), 0u);
  EXPECT_EQ(n, 64u);
  EXPECT_EQ(watcher.calls, 1);
  // The watcher is told the physical address, 0x02002000, not the guest address 0xA2002000 that
  // was passed to Read.
  EXPECT_EQ(watcher.start, kPhysical + 0x2000);
  EXPECT_EQ(space_.GetPhysicalMembase()[kPhysical + 0x2001], memory_->bytes[1]);
  // The watcher lives on this stack frame, so the registration must end before the test returns.
  space_.UnregisterPhysicalMemoryInvalidationCallback(registration);
}

TEST_F(FileObjectTest, DirectoryQueriesTellNoSuchFileFromNoMoreFiles) {
  memory_->listing = {"alpha", "beta", "bravo", "gamma"};
  std::vector<u8> record(256);
  // In a record, the big-endian word at 60 is the name's length and the characters start at 64,
  // with no terminator to rely on.
  auto name = [&] { return std::string(record.begin() + 64, record.begin() + 64 + LoadBE<u32>(record.data() + 60)); };
  // A pattern that matches nothing gives 0xC000000F on its first query. The next query, with a new
  // pattern, makes a new search; the empty patterns after it continue that one until 0x80000006.
  EXPECT_EQ(object_->QueryDirectory(runtime_, record.data(), record.size(), "zeta", false), 0xC000000Fu);
  EXPECT_EQ(object_->QueryDirectory(runtime_, record.data(), record.size(), "b", false), 0u);
  EXPECT_EQ(name(), "beta");
  EXPECT_EQ(object_->QueryDirectory(runtime_, record.data(), record.size(), "", false), 0u);
  EXPECT_EQ(name(), "bravo");
  EXPECT_EQ(object_->QueryDirectory(runtime_, record.data(), record.size(), "", false), 0x80000006u);
  // Restart with an empty pattern starts the enumeration again; a short buffer takes the entry all
  // the same, and the next query gives the following one.
  EXPECT_EQ(object_->QueryDirectory(runtime_, record.data(), 64 + 3, "", true), 0x80000005u);
  EXPECT_EQ(object_->QueryDirectory(runtime_, record.data(), record.size(), "", false), 0u);
  EXPECT_EQ(name(), "bravo");
  // One search for "zeta" and one for "b": the restart rewound the existing search instead of
  // making a third.
  EXPECT_EQ(memory_->searches, 2);

  // With an empty listing even the first query, without a pattern, answers "no such file" rather
  // than "no more files".
  auto fresh = table().CreateFileObject(std::make_unique<MemoryFile>(), false);
  EXPECT_EQ(table().LookupByHandle(*fresh)->As<FileObject>()->QueryDirectory(runtime_, record.data(), 256, "", false),
            0xC000000Fu);
}

TEST_F(FileObjectTest, DirectoryRecordsCarryTheEntryBigEndian) {
  memory_->listing = {"alpha", "beta"};
  std::vector<u8> record(256, 0xEE);
  // Consumes "alpha", so the record checked below is the second entry and has an index other than
  // 0.
  ASSERT_EQ(object_->QueryDirectory(runtime_, record.data(), record.size(), "", false), 0u);
  // Wipes what the first record left, so every expected byte must come from the second query. The
  // closing 0xEE in the table shows that nothing is written after the name.
  std::fill(record.begin(), record.end(), 0xEE);
  ASSERT_EQ(object_->QueryDirectory(runtime_, record.data(), record.size(), "", false), 0u);
  // The fields give offsets 8 to 39 for the four times, 40 for end of file, 48 for allocation, 56
  // for attributes, 60 for name length and 64 for the name. The change time repeats the last write
  // time.
  const std::vector<u8> expected_head = {
      0, 0, 0, 0,  0, 0, 0, 1,                                   // next entry 0, index 1
      0, 0, 0, 0,  0, 0, 0, 1,  0, 0, 0, 0, 0, 0, 0, 2,          // creation, last access
      0, 0, 0, 0,  0, 0, 0, 3,  0, 0, 0, 0, 0, 0, 0, 3,          // last write, change
      0, 0, 0, 0,  0, 0, 0, 101, 0, 0, 0, 0, 0, 0, 0x10, 0,      // end of file, allocation
      0, 0, 0, 0x80, 0, 0, 0, 4, 'b', 'e', 't', 'a', 0xEE};
  for (std::size_t i = 0; i < expected_head.size(); ++i) EXPECT_EQ(record[i], expected_head[i]) << "byte " << i;
}

TEST_F(FileObjectTest, SeekLengthsAndTheOpenedFileFace) {
  EXPECT_EQ(object_->Seek(-10, SeekOrigin::kEnd), 19990u);
  EXPECT_EQ(object_->Seek(5, SeekOrigin::kCurrent), 19995u);
  EXPECT_EQ(object_->Seek(3, SeekOrigin::kBegin), 3u);
  // Cuts the file at the position the last seek set, 3.
  EXPECT_EQ(object_->SetLengthToPosition(), 0u);
  EXPECT_EQ(memory_->bytes.size(), 3u);
  EXPECT_EQ(object_->SetAllocation(10), 0u);  // above the size: nothing changes
  EXPECT_EQ(memory_->bytes.size(), 3u);
  // An allocation below the size truncates the file, from 3 bytes to 1.
  EXPECT_EQ(object_->SetAllocation(1), 0u);
  EXPECT_EQ(memory_->bytes.size(), 1u);
  // This error carries no status of its own, and SetLength then answers 0xC0000002.
  memory_->fail = Error(1, "no");
  EXPECT_EQ(object_->SetLength(0), 0xC0000002u);
  // The same object through its IOpenedFile interface, whose Read takes no runtime argument.
  IOpenedFile& face = *object_;
  EXPECT_EQ(face.GetSize(), 1u);
  EXPECT_EQ(face.GetAbsolutePath(), "/host/file");
  // GetSize worked with the error set, but Read would return it, so it is cleared first.
  memory_->fail.reset();
  u32 n = 0;
  EXPECT_EQ(face.Read(buffer_, 1, 0, &n, 0, false), 0u);
  EXPECT_EQ(n, 1u);
  // The listing is filled before the pattern is set, because a search copies the names when it is
  // made.
  memory_->listing = {"one"};
  face.SetFindPattern("");
  EXPECT_EQ(face.FindNext()->name, "one");
  EXPECT_FALSE(face.FindNext());
}

TEST_F(FileObjectTest, OverTheHostFolderFileSystem) {
  // A writable array, because mkdtemp replaces the trailing X characters in place.
  char pattern[] = "/tmp/kiv-file-object-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path base = pattern;
  std::filesystem::create_directories(base / "Maps");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before anything opens it.
  std::ofstream(base / "Maps" / "a.map") << "0123456789";
  std::ofstream(base / "Maps" / "b.map") << "xy";
  host::HostFileSystem file_system;
  ASSERT_TRUE(file_system.MountTitle(base, {}, false));

  // The case differs from the host's "Maps/a.map" in both parts, so opening it depends on a
  // case-insensitive look-up.
  auto opened = file_system.OpenFile("game:\\maps\\A.MAP", {1, 0x80000000u, false, false});
  ASSERT_TRUE(opened);
  auto handle = table().CreateFileObject(std::move(opened->file), true);
  ObjectPin pin = table().LookupByHandle(*handle);
  FileObject& file = *pin->As<FileObject>();
  u32 n = 0;
  EXPECT_EQ(file.Read(runtime_, buffer_, 64, 4, &n, 0, true), 0u);
  // 64 bytes were asked for at offset 4 of a 10-byte file, which leaves 6.
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(membase() + buffer_), 6), "456789");
  EXPECT_EQ(file.Write(runtime_, buffer_, 2, 0, &n, 0), 0xC0000022u);  // a read-only folder
  EXPECT_EQ(file.GetSize(), 10u);
  EXPECT_EQ(file.Rename(file_system, "c.map", false, nullptr), 0xC0000022u);

  auto folder = file_system.OpenFile("game:\\Maps", {1, 0x80000000u, true, false});
  ASSERT_TRUE(folder);
  // Built on the stack without a handle or table entry; directory queries do not need one.
  FileObject maps(std::move(folder->file), false);
  std::vector<u8> record(128);
  EXPECT_EQ(maps.QueryDirectory(runtime_, record.data(), record.size(), "*.map", false), 0u);
  // Offset 40 is the end-of-file field: 10 bytes for a.map.
  EXPECT_EQ(LoadBE<u64>(record.data() + 40), 10u);
  EXPECT_EQ(maps.QueryDirectory(runtime_, record.data(), record.size(), "", false), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(record.data() + 64), 5), "b.map");
  EXPECT_EQ(maps.QueryDirectory(runtime_, record.data(), record.size(), "", false), 0x80000006u);
  // The earlier search was exhausted, but a new pattern starts afresh, so no match is "no such
  // file" again.
  EXPECT_EQ(maps.QueryDirectory(runtime_, record.data(), record.size(), "*.xex", false), 0xC000000Fu);
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace kiv::test
