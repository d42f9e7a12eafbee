// Guest paths into the host-folder file system: stats, opens with every disposition (absolute and
// relative to an open folder) and renames, over a writable game folder that holds host links into
// and out of it, beside a folder that no path may reach.
//   input: [operation] [disposition and flags] [path...]
// Beyond memory safety: every file that opens or that a rename moves lies inside the game folder,
// and the folder beside it keeps exactly its one file with its contents.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/log.h"
#include "host/standins/host_file.h"
#include "host/standins/host_file_system.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void Fail(std::string_view what) {
  std::fprintf(stderr, "host_paths_fuzz: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}
void Check(bool condition, std::string_view what) {
  if (!condition) [[unlikely]] Fail(what);
}

class QuietSink final : public log::LogSink {
 public:
  void Write(const log::LogCategory&, u8, std::string_view) override {}
};

struct Tree {
  fs::path base, game, outside;
  host::HostFileSystem file_system;
  std::unique_ptr<filesystem::IFile> data;

  Tree() {
    static QuietSink sink;
    log::SetSink(&sink);
    char pattern[] = "/tmp/kiv-fuzz-paths-XXXXXX";
    Check(::mkdtemp(pattern) != nullptr, "no temporary folder");
    base = pattern;
    game = base / "game";
    outside = base / "outside";
    fs::create_directories(game / "Data" / "Sub");
    fs::create_directories(outside);
    std::ofstream(game / "Data" / "file.bin") << "data";
    std::ofstream(outside / "secret") << "secret";
    fs::create_symlink(outside, game / "out");
    fs::create_symlink("../../outside/secret", game / "Data" / "up");
    fs::create_symlink(game / "Data", game / "in");
    game = fs::canonical(game);
    Check(file_system.MountTitle(game, {}, true).has_value(), "mount");
    file_system.CreateLink("x:", "game:\\Data");
    auto opened = file_system.OpenFile("game:\\Data", {1, 0x80000000u, true, false});
    Check(opened.has_value(), "open the data folder");
    data = std::move(opened->file);
  }
  ~Tree() {
    data.reset();
    std::error_code ec;
    fs::remove_all(base, ec);
  }

  void CheckInside(filesystem::IFile& file) {
    std::error_code ec;
    const fs::path where = fs::weakly_canonical(file.Stat().absolute_path, ec);
    Check(!ec && host::IsInside(game, where), "a file outside the game folder");
  }
  void CheckOutsideUntouched() {
    std::error_code ec;
    Check(std::distance(fs::directory_iterator(outside, ec), {}) == 1, "the outside folder changed");
    std::ifstream in(outside / "secret");
    Check(std::string(std::istreambuf_iterator<char>(in), {}) == "secret", "the outside file changed");
  }
};

Tree& TheTree() {
  static Tree tree;
  return tree;
}

}  // namespace
}  // namespace kiv

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv;
  if (size < 2) return 0;
  Tree& tree = TheTree();
  const std::uint8_t operation = data[0] % 4, flags = data[1];
  const std::string_view path(reinterpret_cast<const char*>(data + 2), size - 2);
  const filesystem::FileOpenRequest request{static_cast<std::uint8_t>(flags % 6),
                                            (flags & 0x40) ? 0xC0000000u : 0x80000000u, (flags & 0x80) != 0,
                                            (flags & 0x20) != 0};
  auto keep = [&](std::expected<filesystem::FileOpenResult, Error> opened) {
    if (!opened) return;
    tree.CheckInside(*opened->file);
    // What an input makes, it also removes, so the tree stays small over a run.
    if (opened->action == 2) opened->file->SetDeleteOnClose(true);
  };
  switch (operation) {
    case 0:
      if (auto stat = tree.file_system.Stat(path)) {
        std::error_code ec;
        Check(host::IsInside(tree.game, fs::weakly_canonical(stat->absolute_path, ec)), "a stat outside the game folder");
      }
      break;
    case 1: keep(tree.file_system.OpenFile(path, request)); break;
    case 2: keep(tree.file_system.OpenFileAt(*tree.data, path, request)); break;
    case 3: {
      auto scratch = tree.file_system.OpenFile("game:\\scratch", {5, 0xC0000000u, false, true});
      Check(scratch.has_value(), "open the scratch file");
      auto& file = *scratch->file;
      if (tree.file_system.RenameFile(file, path, (flags & 1) != 0, (flags & 2) ? tree.data.get() : nullptr)) {
        tree.CheckInside(file);
      }
      file.SetDeleteOnClose(true);
      break;
    }
  }
  tree.CheckOutsideUntouched();
  return 0;
}
