// Guest object names through the name pipeline: an input's bytes as the characters of an
// X_ANSI_STRING that ends right before an inaccessible page, copied into a host string, trimmed,
// stripped of the DOS device prefix, put to the object-name, new-name and search-pattern checks,
// and handed (when accepted) to the host-folder file system for a stat and an open.
//   input: [flags] [characters...]; flags bit 0 claims one byte more than the input has
// Beyond memory safety: the copy reads nothing past the string (one byte more fails cleanly),
// trimming is idempotent and leaves no blank at either end, every accepted name obeys its check, and
// nothing that resolves lies outside the mount's root.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "export_window.h"
#include "host/standins/host_file.h"
#include "host/standins/host_file_system.h"
#include "kernel/xboxkrnl/object_name.h"
#include "support/fuzz_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace kernel::xboxkrnl;
using fuzz::Check;
using fuzz::ExportWindow;

bool Printable(char c) { return static_cast<u8>(c) >= 32 && static_cast<u8>(c) <= 126; }
bool Obeys(std::string_view name, std::string_view refused) {
  for (const char c : name) {
    if (!Printable(c) || refused.find(c) != std::string_view::npos) return false;
  }
  return true;
}
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

struct Tree {
  fs::path base, game;
  host::HostFileSystem file_system;
  std::unique_ptr<filesystem::IFile> data;

  Tree() {
    fuzz::SilenceLog();
    char pattern[] = "/tmp/kiv-fuzz-names-XXXXXX";
    fuzz::Check(::mkdtemp(pattern) != nullptr, "no temporary folder");
    base = pattern;
    fs::create_directories(base / "game" / "Data");
    fs::create_directories(base / "outside");
    std::ofstream(base / "game" / "Data" / "file.bin") << "data";
    std::ofstream(base / "outside" / "secret") << "secret";
    game = fs::canonical(base / "game");
    fuzz::Check(file_system.MountTitle(game, {}, false).has_value(), "mount");
    auto opened = file_system.OpenFile("game:\\Data", {1, 0x80000000u, true, false});
    fuzz::Check(opened.has_value(), "open the data folder");
    data = std::move(opened->file);
  }
  void CheckInside(const std::string& absolute_path) {
    std::error_code ec;
    fuzz::Check(host::IsInside(game, fs::weakly_canonical(absolute_path, ec)), "a name resolved outside the root");
  }
};

Tree& TheTree() {
  static Tree* const tree = new Tree();  // lives until the process ends
  return *tree;
}

}  // namespace
}  // namespace kiv

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv;
  if (size < 1 || size > 0x8000) return 0;
  Tree& tree = TheTree();
  ExportWindow& window = ExportWindow::Get();
  const u8 flags = data[0];
  const u32 length = static_cast<u32>(size - 1);
  // The characters end at the last readable byte; the record sits in the read-write page.
  window.Fill(nullptr, 0, data + 1, length);
  const u32 characters = ExportWindow::kNoAccess - length;
  const u32 record = ExportWindow::kReadWrite;
  const u16 claimed = static_cast<u16>(length + (flags & 1));
  StoreBE<u16>(window.Host(record), claimed);
  StoreBE<u16>(window.Host(record + 2), claimed);
  StoreBE<u32>(window.Host(record + 4), characters);

  const std::optional<std::string> copied = GuestAnsiStringToString(record);
  if (claimed > length) {
    Check(!copied.has_value());  // the byte past the string is not readable
    return 0;
  }
  Check(copied.has_value());
  const std::string& name = *copied;
  Check(name.size() <= length);
  Check(TrimObjectName(name) == name);
  Check(name.empty() || (!IsBlank(name.front()) && !IsBlank(name.back())));
  const std::string_view path = DropDosDevicePrefix(name);

  if (IsAcceptedObjectName(path)) Check(Obeys(path, "\"*+,<>?|"));
  if (IsAcceptedRenameName(name)) Check(Obeys(name, "\"*+,;<=>?|"));
  if (IsAcceptedSearchPattern(name)) {
    Check(Obeys(name, "\"+,<>|"));
    for (size_t i = 0; i + 1 < name.size(); ++i) Check(name[i] != '*' || name[i + 1] == '.');
  }
  if (IsAcceptedObjectName(path)) {
    if (auto stat = tree.file_system.Stat(path)) tree.CheckInside(stat->absolute_path);
    const filesystem::FileOpenRequest request{1, 0x80000000u, (flags & 2) != 0, (flags & 4) != 0};
    if (auto opened = tree.file_system.OpenFile(path, request)) tree.CheckInside(opened->file->Stat().absolute_path);
    if (auto opened = tree.file_system.OpenFileAt(*tree.data, path, request)) {
      tree.CheckInside(opened->file->Stat().absolute_path);
    }
  }
  return 0;
}
