// What the title's executable module gives the kernel state and the XAM module: the title process
// fields, the workspace size, the kernel variables naming the executable, and the achievements.
#include <algorithm>
#include <array>
#include <cstring>
#include <system_error>

#include "base/endian.h"
#include "base/log.h"
#include "kernel/kernel_block.h"
#include "kernel/kernel_services.h"
#include "kernel/log_categories.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/guest_memory.h"
#include "kernel/memory/workspace_heap.h"
#include "kernel/modules/module_object.h"
#include "kernel/objects/guest_stack.h"
#include "kernel/settings.h"
#include "kernel/title_runtime.h"
#include "kernel/xboxkrnl/loaded_command_line.h"
#include "kernel/xboxkrnl/xboxkrnl_module.h"
#include "kiv/filesystem.h"
#include "kiv/xam.h"

namespace kiv::kernel {
namespace {

// Both entries are looked up by guest address, so the words they name are read from guest memory
// with ReadGuest rather than through a host pointer.
constexpr auto kTLSInfoKey = static_cast<XEXHeaderKey>(0x00020104);
constexpr auto kWorkspaceSizeKey = static_cast<XEXHeaderKey>(0x00040201);

// Reads guest words the title's header names; none when they are not all readable.
template <size_t N>
std::optional<std::array<u8, N>> ReadGuest(const GuestMemory* memory, u32 address) {
  std::array<u8, N> bytes;
  // Address 0 counts as absent, just like a failed copy, so callers handle one empty result and
  // keep their defaults.
  if (!memory || address == 0 || !memory->CopyFrom(address, bytes)) return std::nullopt;
  return bytes;
}

// Writes the text and a NUL into a kernel variable of `capacity` bytes, cutting the text to fit.
void WriteVariableText(GuestMemory& memory, u32 address, std::string_view text, u32 capacity) {
  // Without this test, capacity - 1 would wrap to 0xFFFFFFFF and the text would not be cut at all.
  if (capacity == 0) return;
  // One byte is kept for the NUL: with capacity 8, a text of 10 characters is cut to 7 and 8 bytes
  // are written.
  std::string bytes(text.substr(0, std::min<size_t>(text.size(), capacity - 1)));
  bytes.push_back('\0');
  (void)memory.CopyTo(address, std::span(reinterpret_cast<const u8*>(bytes.data()), bytes.size()));
}

}  // namespace

// Fills the title process fields of the kernel block from the executable's optional headers, then
// settles the workspace size. A header that is missing leaves its fields as they were. Without a
// kernel block or guest memory nothing happens, and no workspace is made either.
void TitleState::ApplyExecutableHeaders(ModuleObject& module) {
  if (kernel_block_ == 0 || !guest_memory_) return;
  const u32 process = kernel_block_ + kTitleProcessBlockOffset;
  // Fields are written straight through this host pointer into guest memory, so each multi-byte
  // value has to be stored big-endian.
  u8* const block = address_space_->GetVirtualMembase() + process;

  block[kProcessInfoBytesOffset + 0] = 0x0A;
  block[kProcessInfoBytesOffset + 1] = 0x0D;
  block[kProcessInfoBytesOffset + 2] = 0x11;

  // For this key GetOptHeader puts the value itself, not an address, into the pointer variable. It
  // starts as null and its first four bytes are then taken as the number.
  void* stack_size = nullptr;
  if (module.GetOptHeader(XEXHeaderKey::kDefaultStackSize, &stack_size) == 0) {
    u32 value = 0;
    std::memcpy(&value, &stack_size, sizeof(value));
    // A stack size of 0 keeps the value already in the block.
    if (value != 0) StoreBE<u32>(block + kProcessKernelStackSizeOffset, ComputeStackSize(value, 0, 0x4000));
  }

  // The TLS header's words come from the title's image: read them through checked guest memory.
  u32 tls_address = 0;
  if (module.GetOptHeaderGuestAddress(kTLSInfoKey, &tls_address) == 0) {
    if (auto tls = ReadGuest<16>(guest_memory_.get(), tls_address)) {
      // Source and destination are both guest words in big-endian order, so they are copied
      // without a swap. Only the slot count is decoded, because it is calculated with.
      std::memcpy(block + kProcessTLSRawDataSizeOffset, tls->data() + 12, 4);
      std::memcpy(block + kProcessTLSRawDataAddressOffset, tls->data() + 4, 4);
      std::memcpy(block + kProcessTLSDataSizeOffset, tls->data() + 8, 4);
      const u32 slots = RoundTLSSlotCount(LoadBE<u32>(tls->data()));
      // Each slot takes 4 bytes, so a rounded count of 64 stores 256. The bitmap below gets the
      // same rounded count, which keeps the two fields in agreement.
      StoreBE<u16>(block + kProcessTLSSlotSizeOffset, static_cast<u16>(4 * slots));
      WriteTLSBitmap(std::span<u8, 32>(block + kProcessTLSBitmapOffset, 32), slots);
    }
  }

  u32 workspace_address = 0;
  // Stays 0 when the header is absent or its word is unreadable; ResolveSize then picks the size
  // from 0.
  u32 requested = 0;
  if (module.GetOptHeaderGuestAddress(kWorkspaceSizeKey, &workspace_address) == 0) {
    if (auto size = ReadGuest<4>(guest_memory_.get(), workspace_address)) requested = LoadBE<u32>(size->data());
  }
  const u32 size = WorkspaceHeap::ResolveSize(requested);
  // A workspace that already has the resolved size is kept, so applying the headers again does not
  // replace it needlessly.
  if (!workspace_ || workspace_->GetSize() != size) CreateTitleWorkspace(size);
}

// Each variable is handled on its own: one without an address is skipped and the others are still
// written.
void TitleState::WriteExecutableVariables(ModuleObject& executable, ModuleObject* kernel_module) {
  if (!kernel_module || !guest_memory_) return;
  if (const u32 handle = kernel_module->GetVariableAddress(xboxkrnl::kXexExecutableModuleHandle)) {
    u8 entry[4];
    // The variable holds the guest address of the loader entry, stored big-endian for the title to
    // follow.
    StoreBE<u32>(entry, executable.GetLoaderEntry());
    (void)guest_memory_->CopyTo(handle, entry);
  }
  if (const u32 name = kernel_module->GetVariableAddress(xboxkrnl::kExLoadedImageName)) {
    WriteVariableText(*guest_memory_, name, executable.GetPath(), xboxkrnl::kLoadedImageNameSize);
  }
  if (const u32 command_line = kernel_module->GetVariableAddress(xboxkrnl::kExLoadedCommandLine)) {
    // Read once, so the text and the buffer size below are worked out from the same arguments.
    const std::string arguments = GetKernelSettings().command_line.GetValue();
    WriteVariableText(*guest_memory_, command_line, xboxkrnl::BuildLoadedCommandLine(executable.GetPath(), arguments),
                      xboxkrnl::LoadedCommandLineBufferSize(arguments));
  }
}

std::optional<std::filesystem::path> TitleState::FindMetadataFile(std::string_view name) const {
  // The host file system, not the title's: metadata sits beside the title's files.
  const auto exists = [](const std::filesystem::path& path) {
    // The overload with an error code does not throw on a file system error; such a path just
    // counts as not found.
    std::error_code error;
    return std::filesystem::exists(path, error);
  };
  // A configured metadata folder is the only place searched: if the file is missing there, the
  // game folder is not tried.
  if (!metadata_folder_.empty()) {
    std::filesystem::path path = metadata_folder_ / name;
    if (exists(path)) return path;
    return std::nullopt;
  }
  // A trailing slash leaves the path without a file name. "/games/foo/" becomes "/games/foo" here,
  // so that parent_path() below gives "/games" and not the game folder again.
  const std::filesystem::path game = game_folder_.has_filename() ? game_folder_ : game_folder_.parent_path();
  const std::filesystem::path candidates[] = {
      game / "metadata" / name,
      game.parent_path() / "metadata" / name,
      game / name,
  };
  // The first hit wins. For "/games/foo" the order is "/games/foo/metadata", "/games/metadata",
  // then "/games/foo" itself.
  for (const std::filesystem::path& path : candidates) {
    if (exists(path)) return path;
  }
  return std::nullopt;
}

void TitleState::LoadAchievementMetadata() {
  if (!xam_services_) return;
  std::vector<Achievement> achievements;
  // Missing or invalid title data leaves the list empty, and the empty list is still handed to the
  // manager below.
  if (std::unique_ptr<filesystem::IXDBFTitleData> data = xam_services_->GetTitleData(); data && data->IsValid()) {
    const u32 language = data->ResolveLanguage(language_);
    const std::span<const u8> records = data->GetAchievements();
    // Records are 36 bytes long, and an incomplete one at the end is ignored: 80 bytes give the
    // records at 0 and 36, and the last 8 bytes are skipped.
    for (size_t offset = 0; offset + 36 <= records.size(); offset += 36) {
      const u8* record = records.data() + offset;
      Achievement achievement;
      achievement.id = LoadBE<u16>(record + 0);
      // The record holds string numbers, not text; each is looked up in the language resolved
      // above.
      achievement.label = data->GetString(language, LoadBE<u16>(record + 2));
      achievement.description = data->GetString(language, LoadBE<u16>(record + 4));
      achievement.unachieved_description = data->GetString(language, LoadBE<u16>(record + 6));
      achievement.image_id = LoadBE<u32>(record + 8);
      achievement.gamerscore = LoadBE<u16>(record + 12);
      achievement.flags = LoadBE<u32>(record + 16);
      achievements.push_back(std::move(achievement));
    }
  }
  xam::IAchievementManager& manager = xam_services_->GetAchievementManager();
  manager.SetAchievements(std::move(achievements));
  if (std::optional<std::filesystem::path> path = FindMetadataFile("achievements.toml")) {
    // The metadata file is optional, so a failed load is only logged and the set-up goes on.
    if (auto loaded = manager.LoadMetadata(*path); !loaded) {
      log::Write(g_system_log, log::kWarning, "achievements metadata {} ignored, {}", path->string(),
                 loaded.error().message);
    }
  }
  if (!data_folder_.empty()) manager.SetDataFolder(data_folder_, xam_services_->GetTitleID());
}

}  // namespace kiv::kernel
