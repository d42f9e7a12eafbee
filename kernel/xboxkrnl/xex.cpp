// The module exports: finding, loading and unloading guest modules at run time, their sections,
// procedure addresses and the executable's privileges, and the title-terminate registrations.
//
// A module handle is the guest address of the module's loader entry, and so guest data: the object
// handle in it is read through checked guest memory, and an entry that cannot be read, or whose
// handle names no module object, names no module. Names are copied into bounded host strings; one
// that cannot be read matches nothing. Out addresses that are 0 or not writable are left alone.
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "base/endian.h"
#include "base/log.h"
#include "base/status.h"
#include "kernel/log_categories.h"
#include "kernel/memory/address_space.h"
#include "kernel/modules/module_object.h"
#include "kernel/modules/module_registry.h"
#include "kernel/objects/kernel_object.h"
#include "kernel/objects/kernel_thread.h"
#include "kernel/objects/object_table.h"
#include "kernel/xboxkrnl/calling_thread_state.h"
#include "kernel/xboxkrnl/export_frame.h"
#include "kernel/xboxkrnl/guest_read.h"
#include "kernel/xboxkrnl/guest_text_reader.h"
#include "kernel/xboxkrnl/nt_status.h"

namespace kiv::kernel::xboxkrnl {
namespace {

constexpr u32 kStatusNotImplemented = 0xC0000002;
constexpr u32 kStatusEntryPointNotFound = 0xC0000263;
constexpr u32 kErrorModuleNotFound = 1168;

constexpr XEXHeaderKey kSystemFlagsKey = static_cast<XEXHeaderKey>(0x00030000);
constexpr u32 kFirstNameAddress = 0x10000;  // below: an ordinal
constexpr u32 kMaxNameLength = 1024;

// A module object held for the length of an export.
struct PinnedModule {
  ObjectPin pin;
  ModuleObject* module = nullptr;
  explicit operator bool() const noexcept { return module != nullptr; }
};

TitleState& Title() { return CallingRuntime().GetState(); }

ModuleRegistry* Registry() { return Title().GetModuleRegistry(); }

// The module object of an object handle; none for any other kind of object.
PinnedModule PinModule(std::optional<u32> handle) {
  ObjectTable* table = Title().GetObjectTable();
  if (!handle || *handle == 0 || table == nullptr) return {};
  PinnedModule pinned{table->LookupByHandle(*handle)};
  if (pinned.pin && pinned.pin->GetKind() == ObjectKind::kModule) pinned.module = pinned.pin->As<ModuleObject>();
  return pinned;
}

// The object handle stored in the loader entry at `module_handle`, when it can be read.
std::optional<u32> ObjectHandleOfEntry(u32 module_handle) {
  if (module_handle > 0xFFFFFFFFu - ModuleObject::kEntryHandleOffset) return std::nullopt;
  be<u32> handle;
  if (!ReadGuest(module_handle + ModuleObject::kEntryHandleOffset, handle)) return std::nullopt;
  return u32{handle};
}

PinnedModule PinModuleOfEntry(u32 module_handle) { return PinModule(ObjectHandleOfEntry(module_handle)); }

PinnedModule PinExecutable() {
  ModuleRegistry* registry = Registry();
  return registry ? PinModule(registry->GetExecutableModule()) : PinnedModule{};
}

// A zero-terminated guest name, none when it ends in memory that cannot be read.
std::optional<std::string> ReadName(u32 address) {
  GuestTextReader reader(address, kMaxNameLength);
  std::string name;
  for (u32 unit = reader.Next(); unit != 0; unit = reader.Next()) name.push_back(static_cast<char>(unit));
  if (reader.Faulted()) return std::nullopt;
  return name;
}

void StoreWord(u32 address, u32 value) {
  if (address != 0) WriteGuest(address, be<u32>(value));
}

// The loader entry's load count; the loader lock guards it.
u8* LoadCount(ModuleObject& module) {
  return CallingAddressSpace().GetVirtualMembase() + module.GetLoaderEntry() + ModuleObject::kEntryLoadCountOffset;
}

u32 XexCheckExecutablePrivilege(u32 privilege) {
  log::Write(g_kernel_log, log::kTrace, "XexCheckExecutablePrivilege priv={}", privilege);
  const PinnedModule executable = PinExecutable();
  if (!executable) return 0;
  // A form-0 key stores the header's value in the slot's first word; a missing header leaves 0.
  void* slot = nullptr;
  executable.module->GetOptHeader(kSystemFlagsKey, &slot);
  u32 flags;
  std::memcpy(&flags, &slot, sizeof(flags));
  return (flags >> (privilege % 32)) & 1u;
}

u32 XexGetModuleHandle(u32 name_address, u32 handle_out) {
  PinnedModule module;
  if (name_address == 0) {
    module = PinExecutable();
  } else if (const std::optional<std::string> name = ReadName(name_address); name && Registry()) {
    module = PinModule(Registry()->FindModule(*name, false));
  }
  const u32 entry = module ? module.module->GetLoaderEntry() : 0;
  StoreWord(handle_out, entry);
  return module ? kStatusSuccess : kErrorModuleNotFound;
}

u32 XexGetModuleSection(u32 module_handle, u32 name_address, u32 address_out, u32 size_out) {
  const PinnedModule module = PinModuleOfEntry(module_handle);
  if (!module) return kStatusInvalidHandle;
  const std::optional<std::string> name = ReadName(name_address);
  u32 address = 0;
  u32 size = 0;
  // A name that cannot be read is looked for as an empty one, which no section has.
  const u32 status = module.module->GetSection(name.value_or(std::string()), &address, &size);
  if (static_cast<s32>(status) >= 0) {
    StoreWord(address_out, address);
    StoreWord(size_out, size);
  }
  return status;
}

u32 XexLoadImage(u32 name_address, Unused /*type flags*/, Unused /*minimum version*/, u32 handle_out) {
  ModuleRegistry* registry = Registry();
  const std::optional<std::string> name = name_address != 0 ? ReadName(name_address) : std::nullopt;
  if (!registry || !name) {
    StoreWord(handle_out, 0);
    return kStatusUnsuccessful;
  }
  u32 entry = 0;
  u32 status = kStatusUnsuccessful;
  {
    // Found and referenced in one step, so an unload on another thread cannot come between.
    std::lock_guard lock(registry->GetLoaderLock());
    const PinnedModule loaded = PinModule(registry->FindModule(*name, false));
    if (loaded && !loaded.module->IsUnloading() && loaded.module->GetLoaderEntry() != 0) {
      u8* count = LoadCount(*loaded.module);
      StoreBE<u16>(count, static_cast<u16>(LoadBE<u16>(count) + 1));
      entry = loaded.module->GetLoaderEntry();
      status = kStatusSuccess;
    }
  }
  if (entry == 0) {
    // A fresh load takes its first reference in the registry and runs DllMain outside the lock.
    const std::expected<u32, Error> handle = registry->LoadUserModule(*name, true);
    if (!handle) {
      status = ToXStatus(handle.error(), kStatusNotImplemented);
    } else if (const PinnedModule module = PinModule(*handle)) {
      entry = module.module->GetLoaderEntry();
      status = kStatusSuccess;
    }
  }
  StoreWord(handle_out, entry);
  return status;
}

u32 XexUnloadImage(u32 module_handle) {
  const std::optional<u32> object_handle = ObjectHandleOfEntry(module_handle);
  const PinnedModule module = PinModule(object_handle);
  if (!module) return kStatusInvalidHandle;
  if (module.module->GetType() == ModuleType::kKernel) return kStatusSuccess;
  // One reference less under the loader lock; the last one unloads with DllMain detach after it.
  // A count already at 0 wraps and unloads nothing.
  if (ModuleRegistry* registry = Registry()) registry->ReleaseModuleReference(*object_handle, true);
  return kStatusSuccess;
}

[[noreturn]] void XexUnloadImageAndExitThread(u32 module_handle, u32 exit_code) {
  XexUnloadImage(module_handle);
  KernelThread::Exit(static_cast<s32>(exit_code));
}

u32 XexGetProcedureAddress(u32 module_handle, u32 ordinal_or_name, u32 address_out) {
  // The caller's module is the one its link register lies in; kernel functions get a thunk there.
  const ppc::PPCContext* context = CallingThreadState().GetContext();
  const u32 caller = context ? static_cast<u32>(context->lr) : 0;
  const PinnedModule module = module_handle == 0 ? PinExecutable() : PinModuleOfEntry(module_handle);
  if (!module) return kStatusInvalidHandle;

  u32 address = 0;
  if (ordinal_or_name >= kFirstNameAddress) {
    const std::string name = ReadName(ordinal_or_name).value_or(std::string());
    if (!name.empty()) address = module.module->GetExportAddress(name);
    if (address == 0) {
      log::Write(g_kernel_log, log::kWarning, "ERROR: XexGetProcedureAddress export '{}' in '{}' not found!", name,
                 module.module->GetName());
    }
  } else {
    const u16 ordinal = static_cast<u16>(ordinal_or_name);
    address = module.module->GetExportAddress(ordinal, caller);
    if (address == 0) {
      log::Write(g_kernel_log, log::kWarning, "ERROR: XexGetProcedureAddress ordinal {} (0x{:X}) in '{}' not found!",
                 ordinal, ordinal, module.module->GetName());
    }
  }
  StoreWord(address_out, address);
  return address != 0 ? kStatusSuccess : kStatusEntryPointNotFound;
}

u32 XexLoadImageHeaders(u32 path_address) {
  if (g_kernel_log.IsEnabled(log::kWarning)) {
    log::Write(g_kernel_log, log::kWarning, "unimplemented: XexLoadImageHeaders({})",
               ReadName(path_address).value_or(std::string()));
  }
  return kStatusNotImplemented;
}

// The record ({be32 routine, signed be32 priority}) is read only when the notifications run.
void ExRegisterTitleTerminateNotification(u32 registration, u32 create) {
  if (create != 0) {
    Title().RegisterTitleTerminateNotification(registration);
  } else {
    Title().UnregisterTitleTerminateNotification(registration);
  }
}

}  // namespace
}  // namespace kiv::kernel::xboxkrnl

KIV_WRAPPED_EXPORT(XexCheckExecutablePrivilege, kiv::kernel::xboxkrnl::XexCheckExecutablePrivilege)
KIV_WRAPPED_EXPORT(XexGetModuleHandle, kiv::kernel::xboxkrnl::XexGetModuleHandle)
KIV_WRAPPED_EXPORT(XexGetModuleSection, kiv::kernel::xboxkrnl::XexGetModuleSection)
KIV_WRAPPED_EXPORT(XexLoadImage, kiv::kernel::xboxkrnl::XexLoadImage)
KIV_WRAPPED_EXPORT(XexUnloadImage, kiv::kernel::xboxkrnl::XexUnloadImage)
KIV_WRAPPED_EXPORT(XexUnloadImageAndExitThread, kiv::kernel::xboxkrnl::XexUnloadImageAndExitThread)
KIV_WRAPPED_EXPORT(XexGetProcedureAddress, kiv::kernel::xboxkrnl::XexGetProcedureAddress)
KIV_WRAPPED_EXPORT(XexLoadImageHeaders, kiv::kernel::xboxkrnl::XexLoadImageHeaders)
KIV_WRAPPED_EXPORT(ExRegisterTitleTerminateNotification, kiv::kernel::xboxkrnl::ExRegisterTitleTerminateNotification)
