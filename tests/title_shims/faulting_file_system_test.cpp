// The move and remove shims over a file system that fails on demand and records what reaches it:
// the failure messages with the error's status or the 0xC00000BB default, paths handed over as
// host copies of the guest bytes, and paths that are refused before the file system sees them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/capture_sink.h"
#include "base/log.h"
#include "kernel/exports/title_shims.h"
#include "kernel/log_categories.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/heap_types.h"
#include "kiv/filesystem.h"
#include "support/test_title.h"

namespace kiv::test {
namespace {

// Serves only the two path operations: each records its arguments, runs the test's hook (which may
// rewrite guest memory, as another guest thread could) and then fails with `error` when one is set.
class FaultingFileSystem final : public filesystem::IFileSystem {
 public:
  struct Received {
    std::string operation, existing, renamed;
    bool replace_existing = false;
  };
  std::vector<Received> received;
  std::optional<Error> error;
  std::function<void()> during_call;
  std::string seen_after_hook;  // the first path's view once the hook has run

  std::expected<void, Error> RemoveDirectory(std::string_view path) override {
    return Answer({"remove", std::string(path), {}, false}, path);
  }
  std::expected<void, Error> RenamePath(std::string_view existing_path, std::string_view new_path,
                                        bool replace_existing) override {
    return Answer({"rename", std::string(existing_path), std::string(new_path), replace_existing}, existing_path);
  }
  std::expected<void, Error> MountTitle(const std::filesystem::path&, const std::filesystem::path&, bool) override {
    return Refuse();
  }
  void SetOverlay(const std::filesystem::path&, std::vector<std::string>) override {}
  void Shutdown() override {}
  std::expected<filesystem::FileStat, Error> Stat(std::string_view) override { return Refuse(); }
  std::expected<filesystem::FileOpenResult, Error> OpenFile(std::string_view, const filesystem::FileOpenRequest&) override {
    return Refuse();
  }
  std::expected<filesystem::FileOpenResult, Error> OpenFileAt(filesystem::IFile&, std::string_view,
                                                              const filesystem::FileOpenRequest&) override {
    return Refuse();
  }
  std::optional<std::string> ResolveLink(std::string_view) override { return std::nullopt; }
  void CreateLink(std::string_view, std::string_view) override {}
  void DeleteLink(std::string_view) override {}
  std::expected<void, Error> RenameFile(filesystem::IFile&, std::string_view, bool, filesystem::IFile*) override {
    return Refuse();
  }

 private:
  static std::unexpected<Error> Refuse() { return std::unexpected(Error(6, "not served by this test")); }
  std::expected<void, Error> Answer(Received call, std::string_view first_view) {
    received.push_back(std::move(call));
    if (during_call) during_call();
    seen_after_hook = std::string(first_view);
    if (error) return std::unexpected(*error);
    return {};
  }
};

constexpr u32 kWritable = 0x5F000000;  // 64 KiB read-write, then 64 KiB reserved without access
constexpr u32 kPage = 0x10000;

class FaultingFileSystemShims : public ::testing::Test {
 protected:
  void SetUp() override {
    title_.state().SetFileSystem(&files_);
    kernel::BaseHeap* heap = title_.space().LookupHeap(kWritable);
    ASSERT_TRUE(heap->AllocFixed(kWritable, 2 * kPage, kPage, kernel::kAllocReserve, 0));
    ASSERT_TRUE(heap->AllocFixed(kWritable, kPage, kPage, kernel::kAllocCommit, kernel::kProtectRead | kernel::kProtectWrite));
    mask_ = kernel::g_kernel_log.level_mask.load();
    kernel::g_kernel_log.SetLevelMask(0xFFFF);
  }
  void TearDown() override {
    kernel::g_kernel_log.SetLevelMask(mask_);
    title_.state().SetFileSystem(nullptr);
  }
  // The bytes at a fresh place in the writable page, terminated unless `terminate` is false.
  u32 Text(std::string_view bytes, bool terminate = true) {
    const u32 address = next_;
    std::memcpy(title_.membase() + address, bytes.data(), bytes.size());
    if (terminate) title_.membase()[address + bytes.size()] = 0;
    next_ += static_cast<u32>(bytes.size() + 1 + 15) & ~15u;
    return address;
  }

  TestTitle title_;
  FaultingFileSystem files_;
  log::CaptureSink sink_;
  u32 mask_ = 0;
  u32 next_ = kWritable;
};

TEST_F(FaultingFileSystemShims, FailuresAreLoggedWithTheErrorsStatusOrTheDefault) {
  struct Case {
    const char* what;
    std::optional<Error> error;
    u64 result;
    const char* message;
  } cases[] = {
      {"no status", Error(6, "refused"), 0, "kivshim_MoveFileA: rename failed 'game:\\a' -> 'game:\\b': 0xc00000bb"},
      {"a status", Error(10, "missing", 0xC0000034), 0,
       "kivshim_MoveFileA: rename failed 'game:\\a' -> 'game:\\b': 0xc0000034"},
      {"success", std::nullopt, 1, "kivshim_MoveFileA: 'game:\\a' -> 'game:\\b'"},
  };
  title_.Run([&](CallExport& call) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      files_.error = c.error;
      sink_.Clear();
      EXPECT_EQ(call(&kivshim_MoveFileA, {Text("game:\\a"), Text("game:\\b")}), c.result);
      EXPECT_EQ(sink_.Count(c.message), 1u);
      EXPECT_FALSE(files_.received.back().replace_existing);

      sink_.Clear();
      EXPECT_EQ(call(&kivshim_RemoveDirectoryA, {Text("game:\\dir")}), c.result);
      EXPECT_EQ(sink_.Count("kivshim_RemoveDirectoryA: FAILED 'game:\\dir'"), c.error ? 1u : 0u);
    }
  });
  EXPECT_EQ(files_.received.size(), 6u);
}

TEST_F(FaultingFileSystemShims, PathsArriveAsHostCopiesOfTheGuestBytes) {
  const std::string high_bytes = "game:\\\x82\xA0\xFF.sav";
  title_.Run([&](CallExport& call) {
    const u32 existing = Text(high_bytes);
    const u32 renamed = Text("game:\\new");
    // Another guest thread rewrites the path while the file system works on it.
    files_.during_call = [&] { std::memset(title_.membase() + existing, 'X', high_bytes.size()); };
    EXPECT_EQ(call(&kivshim_MoveFileA, {existing, renamed}), 1u);
    ASSERT_EQ(files_.received.size(), 1u);
    EXPECT_EQ(files_.received[0].operation, "rename");
    EXPECT_EQ(files_.received[0].existing, high_bytes);  // no character conversion
    EXPECT_EQ(files_.received[0].renamed, "game:\\new");
    EXPECT_EQ(files_.seen_after_hook, high_bytes);
  });
}

TEST_F(FaultingFileSystemShims, UnreadableAndUnterminatedPathsNeverReachTheFileSystem) {
  title_.Run([&](CallExport& call) {
    const u32 good = Text("game:\\ok");
    const std::string longest(4095, 'p');
    const u32 fits = Text(longest);
    const u32 too_long = Text(longest + "p");
    // The last bytes of the writable page, with no terminator before the page without access.
    const u32 at_the_edge = kWritable + kPage - 7;
    std::memcpy(title_.membase() + at_the_edge, "game:\\x", 7);
    const u32 no_access = kWritable + kPage;
    for (const u32 bad : {0u, too_long, at_the_edge, no_access, 0xFFFFFFF0u}) {
      SCOPED_TRACE(bad);
      EXPECT_EQ(call(&kivshim_MoveFileA, {bad, good}), 0u);
      EXPECT_EQ(call(&kivshim_MoveFileA, {good, bad}), 0u);
      EXPECT_EQ(call(&kivshim_RemoveDirectoryA, {bad}), 0u);
    }
    EXPECT_TRUE(files_.received.empty());
    EXPECT_EQ(call(&kivshim_RemoveDirectoryA, {fits}), 1u);
    ASSERT_EQ(files_.received.size(), 1u);
    EXPECT_EQ(files_.received[0].existing, longest);
  });
}

}  // namespace
}  // namespace kiv::test
