/*
 * Keeps the handle lists of a title's modules, loads and unloads modules, and ties each to the
 * recompiled host library registered for its path. A load resolves the path, reads the file, binds
 * imports (which may load further modules), attaches the library, lists the module and then calls
 * DllMain. lists_lock_ guards the handle lists, import files and paths being loaded; library_lock_
 * guards registrations and libraries; loader_lock_ guards load counts and the unloading mark. No
 * method here takes one of them while holding another. Lists are copied under their lock, and a
 * handle is pinned before its module is used.
 */
#include "kernel/modules/module_registry.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/endian.h"
#include "base/log.h"
#include "base/status.h"
#include "base/string/case_fold.h"
#include "base/string/path.h"
#include "kernel/log_categories.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/base_heap.h"
#include "kernel/memory/guest_range.h"
#include "kernel/memory/heap_types.h"
#include "kernel/modules/export_tables.h"
#include "kernel/modules/function_dispatcher.h"
#include "kernel/modules/module_object.h"
#include "kernel/modules/translated_library.h"
#include "kernel/objects/close_handle.h"
#include "kernel/objects/kernel_thread.h"
#include "kernel/objects/object_table_interface.h"
#include "kernel/objects/thread_state.h"
#include "kernel/title_runtime.h"
#include "kiv/filesystem.h"

namespace kiv::kernel {
namespace {

constexpr u32 kStatusUnsuccessful = 0xC0000001;
constexpr u32 kStatusNoSuchFile = 0xC0000002;
constexpr u32 kStatusNoMemory = 0xC0000008;
constexpr u32 kStatusDllNotFound = 0xC0000135;
constexpr u32 kStatusOrdinalNotFound = 0xC0000262;
constexpr u32 kDllProcessDetach = 0;
constexpr u32 kDllProcessAttach = 1;
constexpr char kSeparator = '\\';

// A status is a failure when its top bit is set: 0xC0000135 is negative as s32, while 0 and
// everything up to 0x7FFFFFFF passes as success.
bool IsFailure(u32 status) { return static_cast<s32>(status) < 0; }

// The module's file name without its extension, as import libraries name modules.
std::string BaseName(std::string_view path) { return string::utf8_find_base_name_from_path(path, kSeparator); }

// Lets callers walk a list without holding its lock, which they need because the loop bodies pin
// handles or load modules and may take the same lock again. The copy can go stale at once, so
// handles taken from it go through PinListed.
template <typename List>
List CopyUnder(platform::RankedMutex& lock, const List& list) {
  std::lock_guard guard(lock);
  // The returned copy is built before the guard is destroyed, so it is complete when the lock is
  // released.
  return list;
}

}  // namespace

// Publishing hands out the raw pointer, so the registry must stay at this address until the
// destructor withdraws it.
ModuleRegistry::ModuleRegistry(TitleRuntime& runtime, IObjectTable& table) : runtime_(runtime), table_(table) {
  PublishModuleImportSource(this);
}

// The published pointer is withdrawn before the lists are emptied, and the host libraries are
// dropped only after the listed handles are closed.
ModuleRegistry::~ModuleRegistry() {
  WithdrawModuleImportSource(this);
  CloseAllListed();
  std::lock_guard lock(library_lock_);
  attached_.clear();
  parked_.clear();
}

// Looks a handle up and keeps the result in the returned pin, so callers hold the PinnedModule in
// scope for as long as they use its raw module pointer. Zero, an unknown handle or an object of
// another type gives a null module.
ModuleRegistry::PinnedModule ModuleRegistry::Pin(u32 handle) {
  PinnedModule pinned;
  if (handle == 0) return pinned;
  pinned.pin = table_.LookupByHandle(handle);
  pinned.module = pinned.pin ? pinned.pin->As<ModuleObject>() : nullptr;
  return pinned;
}

// Handles from a copied list may be closed, or stand for another object, by the time they are
// used. The listed mark filters out a module that is still being loaded and has not been put on a
// list.
ModuleRegistry::PinnedModule ModuleRegistry::PinListed(u32 handle) {
  PinnedModule pinned = Pin(handle);
  if (pinned && !pinned.module->IsListed()) pinned.module = nullptr;
  return pinned;
}

// Also closes handles that never reached a list, such as the one of a failed load.
void ModuleRegistry::CloseListed(u32 handle) { CloseHandleNoThrow(g_system_log, table_, handle); }

// The lists are emptied under the lock and the handles closed after it, so whatever closing a
// handle sets off can take lists_lock_ again.
void ModuleRegistry::CloseAllListed() {
  std::vector<u32> loaded, system;
  u32 executable = 0;
  {
    std::lock_guard lock(lists_lock_);
    loaded.swap(loaded_modules_);
    system.swap(system_modules_);
    executable = std::exchange(executable_, 0);
  }
  if (!loaded.empty()) AdvanceGeneration();
  // Imports are listed before the module that needs them, so going backwards closes an importer
  // before the modules it depends on.
  for (auto it = loaded.rbegin(); it != loaded.rend(); ++it) CloseListed(*it);
  if (executable) CloseListed(executable);
  for (auto it = system.rbegin(); it != system.rend(); ++it) CloseListed(*it);
}

// The first match in list order wins. The pin ends with the loop step, so the returned handle is
// not held: callers pin it again before using the module.
std::optional<u32> ModuleRegistry::FindIn(const std::vector<u32>& handles, std::string_view name) {
  for (const u32 handle : handles) {
    if (PinnedModule pinned = PinListed(handle); pinned && pinned.module->IsNamed(name)) return handle;
  }
  return std::nullopt;
}

// An empty name means the executable, and kernel32.dll is reported as not found whatever its case.
// System modules are compared with the name as given, loaded ones with the file system's path for
// it.
std::optional<u32> ModuleRegistry::FindModule(std::string_view name, bool skip_system_list) {
  if (name.empty()) return GetExecutableModule();
  if (string::utf8_equal_case(name, "kernel32.dll")) return std::nullopt;
  if (!skip_system_list) {
    if (std::optional<u32> system = FindUserModule(name)) return system;
  }
  return FindLoadedModule(ResolvePath(name));
}

std::optional<u32> ModuleRegistry::GetExecutableModule() {
  std::lock_guard lock(lists_lock_);
  return executable_ ? std::optional<u32>(executable_) : std::nullopt;
}

// Searches system_modules_, the list AddUserModule fills. Modules that LoadUserModule brings in
// are on loaded_modules_ instead and are found by FindLoadedModule.
std::optional<u32> ModuleRegistry::FindUserModule(std::string_view name) {
  return FindIn(CopyUnder(lists_lock_, system_modules_), name);
}

std::optional<u32> ModuleRegistry::FindLoadedModule(std::string_view name) {
  return FindIn(CopyUnder(lists_lock_, loaded_modules_), name);
}

// Asks the system list only, so a module loaded from a file gives false. An empty name gives false
// too and does not fall back to the executable as in FindModule.
bool ModuleRegistry::IsModuleLoaded(std::string_view name) { return !name.empty() && FindUserModule(name).has_value(); }

std::vector<u32> ModuleRegistry::GetUserModules() { return CopyUnder(lists_lock_, system_modules_); }

std::vector<u32> ModuleRegistry::GetModules() { return CopyUnder(lists_lock_, loaded_modules_); }

// Gives the file system's own spelling of a path, the form used to compare loaded modules. With no
// file system, an empty path or a failed Stat the text comes back unchanged.
std::string ModuleRegistry::ResolvePath(std::string_view path) {
  filesystem::IFileSystem* files = runtime_.GetState().GetFileSystem();
  if (!files || path.empty()) return std::string(path);
  const std::expected<filesystem::FileStat, Error> stat = files->Stat(path);
  return stat ? stat->path : std::string(path);
}

bool ModuleRegistry::FileExists(std::string_view path) {
  filesystem::IFileSystem* files = runtime_.GetState().GetFileSystem();
  return files && files->Stat(path).has_value();
}

// On success the caller owns one load count, which ReleaseModuleReference gives back. The module
// may begin to unload between the search and the count; it is then treated as not loaded.
std::optional<u32> ModuleRegistry::ReferenceLoaded(std::string_view path) {
  const std::optional<u32> listed = FindLoadedModule(path);
  if (!listed) return std::nullopt;
  PinnedModule pinned = PinListed(*listed);
  if (!pinned || !TryAddModuleReference(*pinned.module)) return std::nullopt;
  return listed;
}

// Returns the handle kept in loaded_modules_, which belongs to the registry and is not for the
// caller to close. Either an already loaded module gains a load count or LoadNewModule does the
// whole work.
std::expected<u32, Error> ModuleRegistry::LoadUserModule(std::string_view path, bool run_dll_main) {
  std::string full_path(path);
  // A bare file name lies beside the executable; without one it is left for the file system.
  if (!path.empty() && string::utf8_find_name_from_path(path, kSeparator) == path) {
    if (const std::optional<u32> executable = GetExecutableModule()) {
      if (PinnedModule pinned = PinListed(*executable)) {
        // With the executable at game:\bin\main.xex, the name net.xex becomes game:\bin\net.xex. A
        // path that has a separator is used as given.
        full_path = string::utf8_join_paths(string::utf8_find_base_path(pinned.module->GetPath(), kSeparator), path,
                                            kSeparator);
      }
    }
  }
  // Listed modules carry the file system's path of their file, so a second load of the same file
  // through another spelling of its path finds the first.
  const std::string listed_path = ResolvePath(full_path);
  if (std::optional<u32> loaded = ReferenceLoaded(listed_path)) return *loaded;
  {
    std::lock_guard lock(lists_lock_);
    // A second load of the same path fails at once and does not wait. This also stops import
    // cycles: if A imports B and B imports A, A is not listed yet while B is bound, so B's load of
    // A ends here. The early return comes before the entry below exists, so it leaves the first
    // loader's mark in place.
    if (!loading_.insert(listed_path).second) {
      log::Write(g_system_log, log::kWarning, "LoadUserModule: '{}' already being loaded by another thread", full_path);
      return std::unexpected(StatusError(kStatusUnsuccessful));
    }
  }
  // The path leaves the loading set however the load ends, a DllMain whose thread is stopped included.
  struct LoadingEntry {
    ModuleRegistry& registry;
    const std::string& path;
    // Takes lists_lock_ itself, so no return after this point may happen with that lock held. The
    // path it refers to is declared earlier and so outlives it.
    ~LoadingEntry() {
      std::lock_guard lock(registry.lists_lock_);
      registry.loading_.erase(path);
    }
  } entry{*this, listed_path};
  // Another thread may have listed the module and left the loading set between the first check and
  // the insertion, so the list is asked again.
  if (std::optional<u32> loaded = ReferenceLoaded(listed_path)) return *loaded;
  return LoadNewModule(full_path, listed_path, run_dll_main);
}

// Runs the steps of a first load. Until the module is listed, a failure closes the creation
// handle; from import binding on, it also gives back the load counts taken on imports.
std::expected<u32, Error> ModuleRegistry::LoadNewModule(const std::string& full_path, const std::string& listed_path,
                                                        bool run_dll_main) {
  const u32 handle = ModuleObject::CreateUserModule(runtime_);
  PinnedModule pinned = Pin(handle);
  if (!pinned) {
    if (handle) CloseListed(handle);
    return std::unexpected(StatusError(kStatusUnsuccessful));
  }
  ModuleObject& module = *pinned.module;
  // Imports are bound in the next step, so a failure here has no counts from BindUserImports to
  // release and closing the handle is enough.
  if (const u32 status = module.LoadFromFile(full_path); IsFailure(status)) {
    CloseListed(handle);
    return std::unexpected(StatusError(status));
  }
  if (const u32 status = BindUserImports(module, full_path, run_dll_main); IsFailure(status)) {
    DiscardModule(module, handle, run_dll_main);
    return std::unexpected(StatusError(status));
  }
  if (!AttachRecompiledLibrary(module, full_path)) {
    DiscardModule(module, handle, run_dll_main);
    return std::unexpected(StatusError(kStatusUnsuccessful));
  }
  if (!AddLoadedModule(handle)) {
    // Another thread listed a module of this path meanwhile: that one serves.
    DiscardModule(module, handle, run_dll_main);
    if (std::optional<u32> loaded = ReferenceLoaded(listed_path)) return *loaded;
    return std::unexpected(StatusError(kStatusUnsuccessful));
  }
  // The list holds a duplicate, not the creation handle, so the value to return has to be looked
  // up.
  const std::optional<u32> listed = FindLoadedModule(module.GetPath());
  if (!listed) return std::unexpected(StatusError(kStatusUnsuccessful));
  if (module.IsDLL() && run_dll_main && module.GetEntryPoint() != 0) {
    // DllMain runs after listing, so code it calls can already find the module. No result means it
    // was not run, and the load still succeeds; a result whose low 32 bits are zero undoes the
    // load.
    const std::optional<u64> result = CallDllMain(module, kDllProcessAttach);
    if (!result) {
      log::Write(g_system_log, log::kWarning, "DllMain(DLL_PROCESS_ATTACH) skipped for '{}', not on a kernel thread",
                 module.GetName());
    } else if (static_cast<u32>(*result) == 0) {
      log::Write(g_system_log, log::kError, "DllMain(DLL_PROCESS_ATTACH) returned FALSE for '{}', rolling back load",
                 module.GetName());
      // A module that refused to attach gets no detach call, hence false. The pin taken above
      // keeps the module alive through the unload.
      UnloadUserModule(*listed, false);
      return std::unexpected(StatusError(kStatusUnsuccessful));
    }
  }
  return *listed;
}

// Dependencies are taken from the module before its handle goes. The caller's pin must still be
// held, as the close may drop the last other reference.
void ModuleRegistry::DiscardModule(ModuleObject& module, u32 handle, bool run_dll_main) {
  ReleaseImportReferences(module, run_dll_main);
  CloseListed(handle);
}

// Returns nothing when the call could not be made, which callers keep apart from a DllMain that
// returned 0. It needs a kernel thread with its thread state and a dispatcher.
std::optional<u64> ModuleRegistry::CallDllMain(ModuleObject& module, u32 reason) {
  ThreadState* state = ThreadState::Get();
  FunctionDispatcher* dispatcher = runtime_.GetState().GetFunctionDispatcher();
  if (!KernelThread::IsInThread() || !state || !dispatcher) return std::nullopt;
  // The order is that of DllMain's parameters: instance, reason, reserved. The address of the
  // loader entry serves as the instance.
  const u64 arguments[3] = {module.GetLoaderEntry(), reason, 0};
  return dispatcher->Execute(state, module.GetEntryPoint(), arguments, 3);
}

// True means the load may go on, which includes a module with no registration, or one whose
// registration names no library and only gives it a recompiled path. False means the load must be
// given up.
bool ModuleRegistry::AttachRecompiledLibrary(ModuleObject& module, std::string_view full_path) {
  // The registration's guest path names the module as the title spells it; the module's own path is
  // the file system's, so either may match.
  const std::string wanted = string::NormalizeGuestPath(full_path);
  const std::string resolved = string::NormalizeGuestPath(module.GetPath());
  std::optional<Registration> registration;
  {
    std::lock_guard lock(library_lock_);
    for (const Registration& candidate : registrations_) {
      if (candidate.guest_path == wanted || candidate.guest_path == resolved) {
        // Copied, because the lock is released before the library is loaded and registrations_ may
        // grow and move its elements.
        registration = candidate;
        break;
      }
    }
  }
  if (!registration) return true;
  module.SetRecompiledPath(registration->guest_path);
  if (registration->library_name.empty()) return true;
  const std::string& guest_path = registration->guest_path;
  {
    std::lock_guard lock(library_lock_);
    // An empty entry reserves the path while the library loads without the lock held; the last
    // step fills it in. A second load of the path finds the entry, empty or filled, and is
    // refused.
    if (!attached_.try_emplace(guest_path).second) {
      log::Write(g_system_log, log::kError, "Recompiled module '{}' already loaded, refusing duplicate load", guest_path);
      // Cleared so that this module cannot later unregister the functions of the one that holds
      // the path.
      module.SetRecompiledPath({});
      return false;
    }
  }
  // Every failure from here on drops the entry; the library object goes with its scope.
  const auto fail = [&] {
    // Takes library_lock_, so it must be called with that lock released.
    std::lock_guard lock(library_lock_);
    attached_.erase(guest_path);
    module.SetRecompiledPath({});
    return false;
  };
  std::expected<platform::DynamicLibrary, Error> library =
      platform::DynamicLibrary::LoadNamed(registration->library_name, platform::DynamicLibrary::kImmediate);
  if (!library) {
    log::Write(g_system_log, log::kError, "Failed to load shared library for module '{}'", registration->pe_name);
    return fail();
  }
  const auto register_entry = reinterpret_cast<RegisterModuleEntry>(library->GetRawSymbol(kRegisterModuleSymbol));
  if (!register_entry) {
    log::Write(g_system_log, log::kError, "KiVRegisterModule not found in '{}'", registration->library_name);
    return fail();
  }
  const auto image_entry = reinterpret_cast<GetModuleImageEntry>(library->GetRawSymbol(kGetModuleImageSymbol));
  if (!image_entry) {
    log::Write(g_system_log, log::kError, "KiVGetModuleImage not found in '{}'", registration->library_name);
    return fail();
  }
  const XEXModule* xex = module.GetXEX();
  if (!xex) {
    log::Write(g_system_log, log::kError, "Recompiled module '{}' is not an XEX", registration->pe_name);
    return fail();
  }
  const TranslatedModuleImage* image = image_entry();
  if (!image) {
    log::Write(g_system_log, log::kError, "KiVGetModuleImage returned null for '{}'", registration->library_name);
    return fail();
  }
  const u32 xex_base = xex->GetBaseAddress();
  const u32 xex_size = xex->GetImageSize();
  // The recompiled code was built for one image layout, so both base and size must equal those of
  // the XEX just loaded.
  if (image->image_base != xex_base || image->image_size != xex_size) {
    // End addresses are summed in 64 bits: base F0000000 with size 10000000 prints an end of
    // 100000000, where 32 bits would wrap to 0.
    log::Write(
        g_system_log, log::kError,
        "Recompiled module '{}' layout does not match loaded XEX (DLL image={:08X}-{:08X}, XEX image={:08X}-{:08X})",
        registration->pe_name, image->image_base, u64{image->image_base} + image->image_size, xex_base,
        u64{xex_base} + xex_size);
    return fail();
  }
  FunctionDispatcher* dispatcher = runtime_.GetState().GetFunctionDispatcher();
  // The table for this code range is set up before RegisterModule below hands in the functions.
  if (!dispatcher ||
      !dispatcher->InitializeFunctionTable(image->code_base, image->code_size, image->image_base, image->image_size, false)) {
    log::Write(g_system_log, log::kError, "InitializeFunctionTable failed for module '{}'", registration->pe_name);
    return fail();
  }
  // get_code is optional. Without it, or when it leaves data null, the span passed on is empty
  // whatever size says.
  TranslatedCode code{nullptr, 0};
  if (image->get_code) image->get_code(&code);
  const std::span<const std::byte> span(static_cast<const std::byte*>(code.data), code.data ? code.size : 0);
  dispatcher->RegisterModule(guest_path, image->code_base,
                             [register_entry](IFunctionRegistrar* registrar) { register_entry(registrar); }, span);
  std::lock_guard lock(library_lock_);
  // Fills the reserved entry and keeps the library beyond this call; the functions just registered
  // lie inside it.
  attached_[guest_path] = std::move(*library);
  return true;
}

// Finds an exporter for each import library that is not a system module and writes the exported
// addresses into the importer's slots. Returns 0 or a failure status; after a failure,
// dependencies recorded so far stay on the module for DiscardModule to release.
u32 ModuleRegistry::BindUserImports(ModuleObject& module, std::string_view path, bool run_dll_main) {
  const XEXModule* xex = module.GetXEX();
  if (!xex) return kStatusUnsuccessful;
  GuestAddressSpace* space = runtime_.GetState().GetAddressSpace();
  for (const XEXModule::ImportLibrary& library : xex->GetImportLibraries()) {
    // System modules were bound when the image was continued.
    if (ModuleFromName(BaseName(library.name)) || FindUserModule(library.name)) continue;
    const std::expected<u32, Error> matched = MatchImportLibrary(module, path, library, run_dll_main);
    if (!matched) return ToXStatus(matched.error(), kStatusNoSuchFile);
    // The match took a load count, so it is recorded before anything else can return; otherwise a
    // later failure would leave the exporter's count too high.
    module.AddDependency(*matched);
    PinnedModule exporter = Pin(*matched);
    if (!exporter) return kStatusDllNotFound;
    const XEXModule* exporter_xex = exporter.module->GetXEX();
    for (const XEXModule::ImportEntry& entry : library.imports) {
      // An exporter without an XEX gives address 0 and so counts as not exporting the ordinal.
      const u32 address = exporter_xex ? exporter_xex->GetExportAddress(entry.ordinal) : 0;
      if (address == 0) {
        log::Write(g_system_log, log::kError, "Import of ordinal {} from '{}' by '{}' is not exported", entry.ordinal,
                   library.name, module.GetName());
        return kStatusOrdinalNotFound;
      }
      // The ordinal has been checked by now; an entry without a slot just has nothing to write.
      if (entry.value_address == 0 || !space) continue;
      BaseHeap* heap = space->LookupHeap(entry.value_address);
      u32 old_protect = 0;
      // The slot may lie in read-only memory, so it is opened for writing first. The range check
      // below asks for write access and therefore has to come after this.
      const bool unprotected = heap && heap->Protect(entry.value_address, 4, kProtectRead | kProtectWrite, &old_protect);
      if (auto slot = CheckGuestRange(*space, entry.value_address, 4, GuestAccess::kWrite)) {
        // Guest memory is big-endian: address 82001234 is stored as the bytes 82 00 12 34.
        StoreBE<u32>(slot->data(), address);
      }
      // The old protection is known only if the first change succeeded.
      if (unprotected) heap->Protect(entry.value_address, 4, old_protect);
    }
  }
  return 0;
}

// Tries loaded modules first, then files in the importer's directory, then the files given to
// AddImportFile. A returned handle carries one load count owned by the importer.
std::expected<u32, Error> ModuleRegistry::MatchImportLibrary(ModuleObject& importer, std::string_view importer_path,
                                                             const XEXModule::ImportLibrary& library,
                                                             bool run_dll_main) {
  const std::string name = BaseName(library.name);
  for (const u32 handle : GetModules()) {
    PinnedModule loaded = PinListed(handle);
    // Directory and extension are ignored, so an import of net.dll matches a loaded
    // game:\bin\net.xex.
    if (!loaded || !string::utf8_equal_case(BaseName(loaded.module->GetPath()), name)) continue;
    // A module already being unloaded is passed over, and the search goes on to the files.
    if (!TryAddModuleReference(*loaded.module)) continue;
    log::Write(g_system_log, log::kDetail, "Import library '{}' of '{}' matched the loaded module '{}'", library.name,
               importer.GetName(), loaded.module->GetPath());
    return handle;
  }
  // For library net this gives net, net.xex and net.dll, in that order of preference.
  const std::string candidates[] = {library.name, name + ".xex", name + ".dll"};
  const std::string directory = string::utf8_find_base_path(importer_path, kSeparator);
  for (const std::string& candidate : candidates) {
    const std::string file = string::utf8_join_paths(directory, candidate, kSeparator);
    if (!FileExists(file)) continue;
    log::Write(g_system_log, log::kDetail, "Import library '{}' of '{}' matched the file '{}'", library.name,
               importer.GetName(), file);
    // The first file that exists decides: if its load fails, that error is returned and no further
    // candidate is tried.
    return LoadUserModule(file, run_dll_main);
  }
  for (const std::string& file : CopyUnder(lists_lock_, import_files_)) {
    const std::string_view file_name = string::utf8_find_name_from_path(file, kSeparator);
    const bool named = std::any_of(std::begin(candidates), std::end(candidates),
                                   [&](const std::string& candidate) { return string::utf8_equal_case(file_name, candidate); });
    if (!named) continue;
    log::Write(g_system_log, log::kDetail, "Import library '{}' of '{}' matched the listed file '{}'", library.name,
               importer.GetName(), file);
    return LoadUserModule(file, run_dll_main);
  }
  log::Write(g_system_log, log::kError, "Import library '{}' of '{}' matches no loaded module or file", library.name,
             importer.GetName());
  return std::unexpected(StatusError(kStatusDllNotFound));
}

// Unloads at once whatever the load count is. The handle may be the creation handle or the listed
// one, since RemoveModule compares the objects behind them.
void ModuleRegistry::UnloadUserModule(u32 handle, bool run_dll_main) {
  PinnedModule pinned = Pin(handle);
  if (!pinned) {
    log::Write(g_system_log, log::kError, "UnloadUserModule: invalid module handle {:08X}", handle);
    return;
  }
  {
    // A module another call is unloading already is left to it.
    std::lock_guard lock(loader_lock_);
    // Marked under the lock that TryAddModuleReference checks it under, so no new reference can be
    // gained that way once the unload has begun.
    if (!pinned.module->MarkUnloading()) return;
  }
  UnloadClaimed(*pinned.module, handle, run_dll_main);
}

// The caller has set the unloading mark and must hold a pin, because the module's handles are
// closed here while it is still in use. The detach call comes first, while the module's functions
// are still registered, and the imports are released last.
void ModuleRegistry::UnloadClaimed(ModuleObject& module, u32 handle, bool run_dll_main) {
  if (module.IsDLL() && run_dll_main && module.GetEntryPoint() != 0 && !CallDllMain(module, kDllProcessDetach)) {
    log::Write(g_system_log, log::kWarning, "DllMain(DLL_PROCESS_DETACH) skipped for '{}', not on a kernel thread",
               module.GetName());
  }
  if (const std::string& recompiled = module.GetRecompiledPath(); !recompiled.empty()) {
    FunctionDispatcher* dispatcher = runtime_.GetState().GetFunctionDispatcher();
    if (const auto range = dispatcher ? dispatcher->UnregisterModule(recompiled) : std::nullopt) {
      std::vector<u32> modules = GetUserModules();
      const std::vector<u32> loaded = GetModules();
      modules.insert(modules.end(), loaded.begin(), loaded.end());
      for (const u32 other : modules) {
        // Other modules may have cached thunks to functions in the range just unregistered. Both
        // lists are covered, and this module is still among them.
        if (PinnedModule listed = PinListed(other)) listed.module->InvalidateThunkCache(range->first, range->second);
      }
    }
    std::lock_guard lock(library_lock_);
    if (auto attached = attached_.find(recompiled); attached != attached_.end()) {
      // Parked, not destroyed, so host code that a thread may still return into stays loaded until
      // ReleaseRecompiledLibraries. An entry that holds no library is simply erased.
      if (attached->second) parked_.push_back(std::move(*attached->second));
      attached_.erase(attached);
    }
  }
  const bool removed = RemoveModule(handle);
  // RemoveModule closed the list's duplicate; this closes the module's own handle. If the module
  // was not listed, its own handle is left alone.
  if (removed && module.GetOwnHandle()) CloseListed(module.GetOwnHandle());
  ReleaseImportReferences(module, run_dll_main);
  if (!removed) {
    log::Write(g_system_log, log::kError, "UnloadUserModule: module '{}' not found in the module registry",
               module.GetPath());
  }
}

// The load count is a big-endian 16-bit field of the loader entry in guest memory; without an
// entry there is nothing to count. Unlike TryAddModuleReference, this does not look at the
// unloading mark.
void ModuleRegistry::AddModuleReference(ModuleObject& module) {
  GuestAddressSpace* space = runtime_.GetState().GetAddressSpace();
  if (!space || !module.GetLoaderEntry()) return;
  u8* count = space->GetVirtualMembase() + module.GetLoaderEntry() + ModuleObject::kEntryLoadCountOffset;
  std::lock_guard lock(loader_lock_);
  StoreBE<u16>(count, static_cast<u16>(LoadBE<u16>(count) + 1));
}

bool ModuleRegistry::TryAddModuleReference(ModuleObject& module) {
  GuestAddressSpace* space = runtime_.GetState().GetAddressSpace();
  // Without a count to raise, success only says that the module is not being unloaded.
  if (!space || !module.GetLoaderEntry()) return !module.IsUnloading();
  u8* count = space->GetVirtualMembase() + module.GetLoaderEntry() + ModuleObject::kEntryLoadCountOffset;
  std::lock_guard lock(loader_lock_);
  // Checked under the same lock as the increment, so a release that drops the last reference
  // cannot slip in between the two.
  if (module.IsUnloading()) return false;
  StoreBE<u16>(count, static_cast<u16>(LoadBE<u16>(count) + 1));
  return true;
}

// Gives back one load count and unloads the module when the last one goes.
void ModuleRegistry::ReleaseModuleReference(u32 handle, bool run_dll_main) {
  PinnedModule pinned = Pin(handle);
  GuestAddressSpace* space = runtime_.GetState().GetAddressSpace();
  if (!pinned || !space || !pinned.module->GetLoaderEntry()) return;
  u8* count = space->GetVirtualMembase() + pinned.module->GetLoaderEntry() + ModuleObject::kEntryLoadCountOffset;
  bool unload;
  {
    std::lock_guard lock(loader_lock_);
    const u16 previous = LoadBE<u16>(count);
    StoreBE<u16>(count, static_cast<u16>(previous - 1));
    // A count going from 2 to 1 keeps the module; from 1 to 0 unloads it, unless another call has
    // claimed it. The unload itself waits until the lock is released, since releasing the imports
    // takes loader_lock_ again.
    unload = previous == 1 && pinned.module->MarkUnloading();
  }
  if (unload) UnloadClaimed(*pinned.module, handle, run_dll_main);
}

// Releases in reverse order of binding. This can cascade: if A held the last count on B, B is
// unloaded and in turn releases its own imports.
void ModuleRegistry::ReleaseImportReferences(ModuleObject& module, bool run_dll_main) {
  const std::vector<u32> dependencies = module.TakeDependencies();
  for (auto it = dependencies.rbegin(); it != dependencies.rend(); ++it) ReleaseModuleReference(*it, run_dll_main);
}

void ModuleRegistry::AddImportFile(std::string_view file_name) {
  std::lock_guard lock(lists_lock_);
  import_files_.emplace_back(file_name);
}

std::vector<std::string> ModuleRegistry::GetImportFiles() { return CopyUnder(lists_lock_, import_files_); }

// The registry keeps a duplicate, so the caller's handle stays its own to close. Any failure to
// duplicate is reported as kStatusNoMemory.
std::expected<u32, Error> ModuleRegistry::AddUserModule(u32 handle) {
  const std::expected<u32, Error> duplicate = table_.DuplicateHandle(handle);
  if (!duplicate) return std::unexpected(StatusError(kStatusNoMemory));
  // Marked before it joins the list, as PinListed rejects an unmarked module.
  if (PinnedModule pinned = Pin(*duplicate)) pinned.module->MarkListed();
  std::lock_guard lock(lists_lock_);
  system_modules_.push_back(*duplicate);
  return *duplicate;
}

// Returns false for a bad handle, a failed duplication or a path that is already listed, compared
// without regard to case.
bool ModuleRegistry::AddLoadedModule(u32 handle) {
  PinnedModule pinned = Pin(handle);
  if (!pinned) return false;
  for (const u32 listed : GetModules()) {
    PinnedModule other = PinListed(listed);
    if (other && string::utf8_equal_case(other.module->GetPath(), pinned.module->GetPath())) return false;
  }
  const std::expected<u32, Error> duplicate = table_.DuplicateHandle(handle);
  if (!duplicate) return false;
  pinned.module->MarkListed();
  {
    std::lock_guard lock(lists_lock_);
    loaded_modules_.push_back(*duplicate);
  }
  // The generation advances after each change to loaded_modules_, here as in RemoveModule and
  // CloseAllListed.
  AdvanceGeneration();
  return true;
}

bool ModuleRegistry::RemoveModule(u32 handle) {
  PinnedModule target = Pin(handle);
  if (!target) return false;
  std::optional<u32> listed;
  for (const u32 candidate : GetModules()) {
    // Objects are compared, not handle values, because the list holds a duplicate with a handle of
    // its own.
    if (Pin(candidate).module == target.module) {
      listed = candidate;
      break;
    }
  }
  if (!listed) return false;
  size_t removed;
  {
    std::lock_guard lock(lists_lock_);
    removed = std::erase(loaded_modules_, *listed);
  }
  // Zero means another thread took the entry out since the copy was made; that thread closes the
  // handle, so it is not closed twice.
  if (removed == 0) return false;
  AdvanceGeneration();
  CloseListed(*listed);
  return true;
}

// Zero clears the executable. If the new handle cannot be duplicated, the previous executable
// stays in place.
void ModuleRegistry::SetExecutableModule(u32 handle) {
  u32 duplicate = 0;
  if (handle != 0) {
    const std::expected<u32, Error> duplicated = table_.DuplicateHandle(handle);
    if (!duplicated) return;
    duplicate = *duplicated;
    if (PinnedModule pinned = Pin(duplicate)) pinned.module->MarkListed();
  }
  u32 previous;
  {
    std::lock_guard lock(lists_lock_);
    previous = std::exchange(executable_, duplicate);
  }
  if (previous) CloseListed(previous);
}

// Null arguments become empty strings. The guest path is normalized in the same way as in
// AttachRecompiledLibrary, which compares the two as exact text; the first registration of a path
// wins.
void ModuleRegistry::RegisterRecompiledModule(const char* pe_name, const char* guest_path, const char* library_name) {
  Registration registration{pe_name ? pe_name : "", string::NormalizeGuestPath(guest_path ? guest_path : ""),
                            library_name ? library_name : ""};
  std::lock_guard lock(library_lock_);
  for (const Registration& existing : registrations_) {
    if (existing.guest_path == registration.guest_path) {
      log::Write(g_system_log, log::kError,
                 "RegisterRecompiledModule: duplicate guest_path '{}' (existing pe='{}', new pe='{}')",
                 registration.guest_path, existing.pe_name, registration.pe_name);
      return;
    }
  }
  log::Write(g_system_log, log::kDetail, "Registered recompiled module: pe='{}' path='{}' lib='{}'",
             registration.pe_name, registration.guest_path, registration.library_name);
  registrations_.push_back(std::move(registration));
}

// The library name is expected without its extension: game:\bin\net.xex answers to net, not to
// net.xex. The first loaded module of that name decides, so an ordinal it does not export gives
// null without a look at the others.
ppc::PPCFunc* ModuleRegistry::ResolveImport(std::string_view library, u16 ordinal) {
  FunctionDispatcher* dispatcher = runtime_.GetState().GetFunctionDispatcher();
  for (const u32 handle : GetModules()) {
    PinnedModule loaded = PinListed(handle);
    if (!loaded || !string::utf8_equal_case(BaseName(loaded.module->GetPath()), library)) continue;
    const XEXModule* xex = loaded.module->GetXEX();
    const u32 address = xex ? xex->GetExportAddress(ordinal) : 0;
    return address && dispatcher ? dispatcher->GetFunction(address) : nullptr;
  }
  return nullptr;
}

void ModuleRegistry::UnloadAllModules() {
  const std::vector<u32> loaded = GetModules();
  for (auto it = loaded.rbegin(); it != loaded.rend(); ++it) {
    // Unloading an importer may already have unloaded this module through its released count, so
    // the handle is checked first. Load counts are ignored and no DllMain runs.
    if (Pin(*it)) UnloadUserModule(*it, false);
  }
  CloseAllListed();
  std::lock_guard lock(library_lock_);
  if (!attached_.empty()) {
    log::Write(g_system_log, log::kError, "ModuleRegistry: {} recompiled libraries still loaded after module sweep",
               attached_.size());
    attached_.clear();
  }
}

// Drops the libraries kept back by UnloadClaimed, so no thread may still be running, or return
// into, their code when this is called.
void ModuleRegistry::ReleaseRecompiledLibraries() {
  std::lock_guard lock(library_lock_);
  parked_.clear();
}

}  // namespace kiv::kernel
