// The title shims of five Win32 file functions over the title's object table and file system. Paths
// are copied out of guest memory into host strings before the file system sees them, so another guest
// thread rewriting them meanwhile changes nothing; address 0, an unreadable or an unterminated path
// fails with r3 = 0.
#include <optional>
#include <string>

#include "base/log.h"
#include "base/status.h"
#include "kernel/exports/guest_c_string.h"
#include "kernel/exports/shim_frame.h"
#include "kernel/log_categories.h"
#include "kernel/memory/address_space.h"
#include "kernel/objects/kernel_object.h"
#include "kernel/objects/object_table.h"
#include "kernel/xboxkrnl/calling_thread_state.h"
#include "kiv/filesystem.h"

using kiv::kernel::shims::RunShim;
using kiv::kernel::shims::ShimCall;

namespace {

using kiv::u32;
namespace kernel = kiv::kernel;

constexpr kiv::u64 kPathLimit = 4096;
constexpr u32 kInvalidHandle = 0xFFFFFFFF;
constexpr u32 kStatusNotSupported = 0xC00000BB;

kernel::TitleState& CallingTitle() noexcept { return kernel::xboxkrnl::CallingRuntime().GetState(); }

// The terminated guest path at argument `index` as a host string.
std::optional<std::string> CopyPath(const ShimCall& call, unsigned index) {
  kernel::GuestAddressSpace& space = kernel::xboxkrnl::CallingAddressSpace();
  const auto text = kernel::ReadGuestCString({&space, space.GetVirtualMembase()}, call.Word(index), kPathLimit);
  if (!text || !text->terminated) return std::nullopt;
  return std::string(text->data, text->length);
}

}  // namespace

KIV_SHIM_ENTRY(FindClose) {
  RunShim(ctx, membase, [](ShimCall& call) {
    const u32 handle = call.Word(0);
    if (handle == 0 || handle == kInvalidHandle) return call.ReturnCount(0);
    kernel::ObjectTable* table = CallingTitle().GetObjectTable();
    if (table != nullptr && table->CloseHandle(handle)) return call.ReturnCount(1);
    kiv::log::Write(kernel::g_kernel_log, kiv::log::kWarning, "kivshim_FindClose: unknown handle {:#x}", handle);
    call.ReturnCount(0);
  });
}

KIV_SHIM_ENTRY(MoveFileA) {
  RunShim(ctx, membase, [](ShimCall& call) {
    kiv::filesystem::IFileSystem* files = CallingTitle().GetFileSystem();
    const auto existing = CopyPath(call, 0);
    const auto renamed = CopyPath(call, 1);
    if (files == nullptr || !existing || !renamed) return call.ReturnCount(0);
    if (auto moved = files->RenamePath(*existing, *renamed, false); !moved) {
      kiv::log::Write(kernel::g_kernel_log, kiv::log::kDetail, "kivshim_MoveFileA: rename failed '{}' -> '{}': {:#x}", *existing,
                 *renamed, kernel::ToXStatus(moved.error(), kStatusNotSupported));
      return call.ReturnCount(0);
    }
    kiv::log::Write(kernel::g_kernel_log, kiv::log::kTrace, "kivshim_MoveFileA: '{}' -> '{}'", *existing, *renamed);
    call.ReturnCount(1);
  });
}

// Attributes are not kept: success for any path.
KIV_SHIM_ENTRY(SetFileAttributesA) {
  RunShim(ctx, membase, [](ShimCall& call) { call.ReturnCount(1); });
}

KIV_SHIM_ENTRY(RemoveDirectoryA) {
  RunShim(ctx, membase, [](ShimCall& call) {
    kiv::filesystem::IFileSystem* files = CallingTitle().GetFileSystem();
    const auto path = CopyPath(call, 0);
    if (files == nullptr || !path) return call.ReturnCount(0);
    if (!files->RemoveDirectory(*path)) {
      kiv::log::Write(kernel::g_kernel_log, kiv::log::kDetail, "kivshim_RemoveDirectoryA: FAILED '{}'", *path);
      return call.ReturnCount(0);
    }
    call.ReturnCount(1);
  });
}

KIV_SHIM_ENTRY(GetFileType) {
  RunShim(ctx, membase, [](ShimCall& call) {
    kernel::ObjectTable* table = CallingTitle().GetObjectTable();
    if (table == nullptr) return call.ReturnCount(0);
    const kernel::ObjectPin pin = table->LookupByHandle(call.Word(0));
    call.ReturnCount(pin && pin->GetKind() == kernel::ObjectKind::kFile ? 1 : 0);
  });
}

// Second entries of two of the shims, under the names of the Win32 imports they answer.
extern "C" KIV_EXPORT void kiv_imp_MoveFileA(kiv::ppc::PPCContext& ctx, kiv::u8* membase)
    __asm__("__imp__MoveFileA") __attribute__((alias("kivshim_MoveFileA")));
extern "C" KIV_EXPORT void kiv_imp_SetFileAttributesA(kiv::ppc::PPCContext& ctx, kiv::u8* membase)
    __asm__("__imp__SetFileAttributesA") __attribute__((alias("kivshim_SetFileAttributesA")));
