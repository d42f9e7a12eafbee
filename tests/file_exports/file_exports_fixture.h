#pragma once
// The file exports through their guest entries on a KernelThread of a test title whose file system
// is a temporary host folder: the game folder mounted writable, and a folder and a file beside it
// that no guest path may reach. Guest records are built in a block of the title's memory, and every
// handle variable and status block starts as a sentinel.
#include <stdlib.h>

#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/endian.h"
#include "host/standins/host_file_system.h"
#include "kernel/memory/address_space.h"
#include "kernel/modules/export_symbols.h"
#include "kernel/modules/function_dispatcher.h"
#include "kernel/objects/kernel_thread.h"
#include "kernel/objects/object_table.h"
#include "kernel/objects/thread_registry.h"
#include "kernel/title_runtime.h"
#include "support/call_export.h"
#include "support/test_title.h"

KIV_DECLARE_IMP(NtCreateFile);
KIV_DECLARE_IMP(NtOpenFile);
KIV_DECLARE_IMP(NtReadFile);
KIV_DECLARE_IMP(NtReadFileScatter);
KIV_DECLARE_IMP(NtWriteFile);
KIV_DECLARE_IMP(NtCreateIoCompletion);
KIV_DECLARE_IMP(NtSetIoCompletion);
KIV_DECLARE_IMP(NtRemoveIoCompletion);
KIV_DECLARE_IMP(NtQueryInformationFile);
KIV_DECLARE_IMP(NtSetInformationFile);
KIV_DECLARE_IMP(NtQueryVolumeInformationFile);
KIV_DECLARE_IMP(NtQueryFullAttributesFile);
KIV_DECLARE_IMP(NtQueryDirectoryFile);
KIV_DECLARE_IMP(NtFlushBuffersFile);
KIV_DECLARE_IMP(NtOpenSymbolicLinkObject);
KIV_DECLARE_IMP(NtQuerySymbolicLinkObject);
KIV_DECLARE_IMP(NtDeviceIoControlFile);
KIV_DECLARE_IMP(IoCreateDevice);
KIV_DECLARE_IMP(IoDismountVolumeByFileHandle);
KIV_DECLARE_IMP(IoDismountVolumeByName);
KIV_DECLARE_IMP(IoSynchronousDeviceIoControlRequest);
KIV_DECLARE_IMP(StfsCreateDevice);
KIV_DECLARE_IMP(StfsControlDevice);

namespace kiv::test {
using namespace kiv::kernel;

inline constexpr u32 kSentinel = 0xA5A5A5A5u;
inline constexpr u64 kSentinel64 = 0xA5A5A5A5A5A5A5A5ull;

// A file whose every answer the test sets: its bytes, its stat and volume, an error for each
// operation, and a record of the calls that change it.
class FaultFile final : public filesystem::IFile {
 public:
  std::vector<u8> bytes = std::vector<u8>(8192, 0x11);
  filesystem::FileStat stat;
  filesystem::FileVolumeInfo volume;
  std::optional<Error> read_error, write_error, flush_error, times_error, attributes_error;
  int reads = 0, writes = 0, refreshes = 0;
  std::vector<std::optional<u64>> times;  // creation, access, write of the last SetTimes
  std::optional<u32> attributes;
  std::optional<bool> delete_on_close;

  filesystem::FileStat Stat() override { return stat; }
  void Refresh() override { ++refreshes; }
  filesystem::FileVolumeInfo QueryVolume() override { return volume; }
  std::expected<std::size_t, Error> Read(std::span<u8> buffer, u64 offset) override {
    ++reads;
    if (read_error) return std::unexpected(*read_error);
    if (offset >= bytes.size()) return 0;
    const std::size_t n = std::min<std::size_t>(buffer.size(), bytes.size() - offset);
    std::memcpy(buffer.data(), bytes.data() + offset, n);
    return n;
  }
  std::expected<std::size_t, Error> Write(std::span<const u8> buffer, u64 offset) override {
    ++writes;
    if (write_error) return std::unexpected(*write_error);
    if (bytes.size() < offset + buffer.size()) bytes.resize(offset + buffer.size());
    std::memcpy(bytes.data() + offset, buffer.data(), buffer.size());
    return buffer.size();
  }
  std::expected<void, Error> SetLength(u64 length) override {
    bytes.resize(length);
    return {};
  }
  std::expected<void, Error> Flush() override {
    if (flush_error) return std::unexpected(*flush_error);
    return {};
  }
  std::expected<void, Error> SetAttributes(u32 value) override {
    attributes = value;
    if (attributes_error) return std::unexpected(*attributes_error);
    return {};
  }
  std::expected<void, Error> SetTimes(std::optional<u64> creation, std::optional<u64> access,
                                      std::optional<u64> write) override {
    times = {creation, access, write};
    if (times_error) return std::unexpected(*times_error);
    return {};
  }
  void SetDeleteOnClose(bool value) override { delete_on_close = value; }
  std::expected<std::unique_ptr<filesystem::IFileSearch>, Error> Search(std::string_view) override {
    return std::unexpected(Error(1, "no listing", 0xC0000001));
  }
  std::optional<std::span<const u8>> MapView() override { return std::nullopt; }
};

// The host-folder file system with a record of the names the exports hand it and an error that
// refuses the next open.
class RecordingFileSystem final : public filesystem::IFileSystem {
 public:
  explicit RecordingFileSystem(host::HostFileSystem& inner) : inner_(inner) {}
  std::vector<std::string> names;
  std::optional<Error> open_error;

  std::expected<void, Error> MountTitle(const std::filesystem::path& game, const std::filesystem::path& update,
                                        bool writable) override {
    return inner_.MountTitle(game, update, writable);
  }
  void SetOverlay(const std::filesystem::path& mods, std::vector<std::string> hidden) override {
    inner_.SetOverlay(mods, std::move(hidden));
  }
  void Shutdown() override { inner_.Shutdown(); }
  std::expected<filesystem::FileStat, Error> Stat(std::string_view path) override {
    names.emplace_back(path);
    return inner_.Stat(path);
  }
  std::expected<filesystem::FileOpenResult, Error> OpenFile(std::string_view path,
                                                            const filesystem::FileOpenRequest& request) override {
    names.emplace_back(path);
    if (open_error) return std::unexpected(*std::exchange(open_error, std::nullopt));
    return inner_.OpenFile(path, request);
  }
  std::expected<filesystem::FileOpenResult, Error> OpenFileAt(filesystem::IFile& directory, std::string_view path,
                                                              const filesystem::FileOpenRequest& request) override {
    names.emplace_back(path);
    if (open_error) return std::unexpected(*std::exchange(open_error, std::nullopt));
    return inner_.OpenFileAt(directory, path, request);
  }
  std::optional<std::string> ResolveLink(std::string_view link) override {
    names.emplace_back(link);
    return inner_.ResolveLink(link);
  }
  void CreateLink(std::string_view link, std::string_view target) override { inner_.CreateLink(link, target); }
  void DeleteLink(std::string_view link) override { inner_.DeleteLink(link); }
  std::expected<void, Error> RenameFile(filesystem::IFile& file, std::string_view new_path, bool replace,
                                        filesystem::IFile* target_directory) override {
    return inner_.RenameFile(file, new_path, replace, target_directory);
  }
  std::expected<void, Error> RemoveDirectory(std::string_view path) override {
    names.emplace_back(path);
    return inner_.RemoveDirectory(path);
  }
  std::expected<void, Error> RenamePath(std::string_view existing_path, std::string_view new_path,
                                        bool replace_existing) override {
    names.emplace_back(existing_path);
    return inner_.RenamePath(existing_path, new_path, replace_existing);
  }

 private:
  host::HostFileSystem& inner_;
};

class FileExportsTest : public ::testing::Test {
 protected:
  static constexpr u32 kRecordsSize = 0x10000;

  void SetUp() override {
    base_ = title_.folder();
    for (const char* dir : {"game/Data/Sub", "outside"}) std::filesystem::create_directories(base_ / dir);
    WriteHost("game/default.xex", "XEX2");
    WriteHost("game/Data/level1.bin", "0123456789");
    WriteHost("game/Data/level2.bin", "abc");
    WriteHost("game/Data/readme.txt", "text");
    WriteHost("outside/secret.txt", "secret");
    WriteHost("game.txt", "beside");
    // File objects reach their title (for ports) through the table.
    table().SetRuntime(&title_.runtime());
    state().SetFileSystem(&recording_);
    records_ = title_.Alloc(kRecordsSize);
    next_record_ = records_;
  }
  void TearDown() override { state().SetFileSystem(title_.file_system()); }

  // Runs the body on a KernelThread of the title, where Call reaches the exports.
  void Run(std::function<void()> body) {
    title_.Run([&](CallExport& call) {
      call_ = &call;
      body();
      call_ = nullptr;
    });
  }

  TitleState& state() { return title_.state(); }
  ObjectTable& table() { return title_.objects(); }
  GuestAddressSpace& space() { return title_.space(); }
  u8* Host(u32 address) { return title_.membase() + address; }
  template <typename T = u32>
  T Load(u32 address) {
    return LoadBE<T>(Host(address));
  }
  template <typename T = u32>
  void Store(u32 address, T value) {
    StoreBE<T>(Host(address), value);
  }
  u64 Call(ppc::PPCFunc* function, std::initializer_list<u64> args) {
    EXPECT_NE(call_, nullptr) << "calls run inside Run";
    return (*call_)(function, args);
  }

  void WriteHost(const std::string& relative, const std::string& text) {
    std::ofstream(base_ / relative, std::ios::binary) << text;
  }
  std::string ReadHost(const std::string& relative) {
    std::ifstream in(base_ / relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // A zeroed guest record of `size` bytes, 8-aligned.
  u32 Record(u32 size) {
    const u32 address = next_record_;
    next_record_ += (size + 7) & ~7u;
    EXPECT_LE(next_record_, records_ + kRecordsSize);
    std::memset(Host(address), 0, size);
    return address;
  }
  // A word or status block holding the sentinel.
  u32 SentinelWord() {
    const u32 address = Record(4);
    Store(address, kSentinel);
    return address;
  }
  u32 SentinelStatusBlock() {
    const u32 address = Record(8);
    Store(address, kSentinel);
    Store(address + 4, kSentinel);
    return address;
  }
  // An X_ANSI_STRING over a copy of the bytes.
  u32 AnsiString(std::string_view text) {
    const u32 characters = Record(static_cast<u32>(text.size()) + 1);
    std::memcpy(Host(characters), text.data(), text.size());
    const u32 record = Record(8);
    Store<u16>(record, static_cast<u16>(text.size()));
    Store<u16>(record + 2, static_cast<u16>(text.size()));
    Store(record + 4, characters);
    return record;
  }
  // An X_OBJECT_ATTRIBUTES naming the text, relative to `root` when it is not 0.
  u32 Attributes(std::string_view name, u32 root = 0) {
    const u32 string = AnsiString(name);
    const u32 record = Record(12);
    Store(record, root);
    Store(record + 4, string);
    return record;
  }

  // NtCreateFile with its nine arguments; the handle and status block come back in the outs.
  struct Created {
    u32 status;
    u32 handle;
    u32 iosb_status;
    u32 iosb_information;
  };
  Created Create(std::string_view name, u32 disposition, u32 options = 0, u32 root = 0, u32 access = 0xC0000000u) {
    const u32 handle = SentinelWord();
    const u32 iosb = SentinelStatusBlock();
    const u32 status = static_cast<u32>(
        Call(&KIV_IMP(NtCreateFile), {handle, access, Attributes(name, root), iosb, 0, 0x80, 7, disposition, options}));
    return {status, Load(handle), Load(iosb), Load(iosb + 4)};
  }
  // Opens an existing file or folder by name and returns its handle.
  u32 Open(std::string_view name, u32 options = 0) {
    const Created created = Create(name, 1, options);
    EXPECT_EQ(created.status, 0u) << name;
    return created.handle;
  }
  // A file object over a FaultFile, which stays owned by the file object.
  u32 OpenFault(FaultFile** file, bool synchronous = false) {
    auto owned = std::make_unique<FaultFile>();
    *file = owned.get();
    auto handle = table().CreateFileObject(std::move(owned), synchronous);
    EXPECT_TRUE(handle);
    return handle.value_or(0);
  }
  void Close(u32 handle) { EXPECT_TRUE(table().CloseHandle(handle)); }

  // Guest APC routines record (r3, r4, r5) of each run.
  struct APCRun {
    u32 context, argument1, argument2;
    bool operator==(const APCRun&) const = default;
  };
  static std::vector<APCRun>& APCRuns() {
    static std::vector<APCRun> runs;
    return runs;
  }
  static void RecordAPC(ppc::PPCContext& ctx, u8*) {
    APCRuns().push_back({static_cast<u32>(ctx.r3), static_cast<u32>(ctx.r4), static_cast<u32>(ctx.r5)});
  }
  u32 APCRoutine() {
    APCRuns().clear();
    return title_.BindFunction(&RecordAPC);
  }
  // An alertable delay of the calling guest thread, after which it delivers its pending user APCs
  // as the wait exports do.
  static void AlertableWait() {
    KernelThread* self = KernelThread::GetCallingThread();
    if (self->Delay(1, 1, -10'000) == 0xC0) self->DeliverAPCs();
  }

  TestTitle title_{{.host_file_system = true}};
  std::filesystem::path base_;
  RecordingFileSystem recording_{*title_.file_system()};
  CallExport* call_ = nullptr;
  u32 records_ = 0;
  u32 next_record_ = 0;
};

}  // namespace kiv::test
