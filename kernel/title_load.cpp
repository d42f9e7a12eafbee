// Loading a title: the preconditions, the runtime (clock, memory, function dispatch, file system,
// kernel state, system modules, mounts), the translated functions, the import files and the
// executable. Every failure after the first checks tears everything down again.
#include <string_view>

#include "base/clock.h"
#include "base/log.h"
#include "base/platform/process_affinity.h"
#include "base/settings/setting.h"
#include "kernel/kernel_services.h"
#include "kernel/log_categories.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/guest_memory.h"
#include "kernel/modules/function_dispatcher.h"
#include "kernel/modules/module_registry.h"
#include "kernel/settings.h"
#include "kernel/title_runtime.h"
#include "kiv/filesystem.h"
#include "ppc/seh.h"

namespace kiv::kernel {
namespace {

// Load is the driver: BuildRuntime and RegisterRecompiledFunctions only return errors, and Load
// answers them with Teardown. BuildRuntime first copies the path settings into members that
// MountTitle later reads, then builds the parts in dependency order and publishes them through
// loaded_ and the process runtime pointer. The translated functions, import files and entry XEX
// are added on top of that published runtime. An image without code puts the state in tool mode,
// which skips function registration.
constexpr u32 kRuntimeFailure = 0xC0000001;
constexpr u64 kGuestTickFrequency = 50'000'000;

Error LoadError(std::string message, u32 status = 0) { return Error{6, std::move(message), status}; }

// The non-empty pieces of a '|'-separated list, in order.
std::vector<std::string> SplitList(std::string_view list) {
  // Empty pieces are dropped, so "a||b|" gives "a" and "b". With no separator left, find returns
  // npos and substr takes the whole rest.
  std::vector<std::string> pieces;
  while (!list.empty()) {
    const size_t separator = list.find('|');
    const std::string_view piece = list.substr(0, separator);
    if (!piece.empty()) pieces.emplace_back(piece);
    if (separator == std::string_view::npos) break;
    list.remove_prefix(separator + 1);
  }
  return pieces;
}

}  // namespace

// The load-time language of the kernel settings: 0 (follow the host) is English until launch asks.
XLanguage ResolveSettingLanguage(u32 setting) {
  if (setting == 0) return 1;
  // Values 1 to 17 pass through unchanged, so 9 stays 9, while 18 is logged and becomes 1.
  if (setting <= 17) return static_cast<XLanguage>(setting);
  log::Write(g_system_log, log::kWarning, "kernel.user_language {} is not a title language, using English", setting);
  return 1;
}

std::expected<void, Error> TitleState::Load() {
  // These two checks return without Teardown: the first has nothing to tear down, and the second
  // must leave the loaded title alone.
  if (!image_) return std::unexpected(LoadError("the runtime was not built from an image"));
  if (IsLoaded()) return std::unexpected(LoadError("the title is already loaded"));
  tool_mode_ = image_->code_size == 0;

  if (auto built = BuildRuntime(); !built) {
    Teardown();
    return std::unexpected(LoadError(fmt::format("runtime load failed, {}", built.error().message)));
  }
  if (!tool_mode_) {
    if (auto registered = RegisterRecompiledFunctions(); !registered) {
      Teardown();
      return std::unexpected(LoadError(fmt::format("runtime load failed, {}", registered.error().message)));
    }
  }
  // The hook sees a registry that already holds the system modules, and runs before any import
  // file or the entry XEX is added.
  if (image_->load_hook) image_->load_hook(static_cast<IModuleRegistry*>(module_registry_));

  TitlePaths& paths = GetTitlePaths();
  // Each name is taken relative to the game mount, so "a.xex|b.xex" registers game:\a.xex and
  // game:\b.xex. This comes before LoadXEX so the list is complete when the executable is loaded.
  for (const std::string& file : SplitList(paths.imports.GetValue())) {
    AddImportFile(fmt::format("game:\\{}", file));
  }

  const std::string entry = paths.entry.GetValue();
  // An empty entry is not an error: Load succeeds without loading an executable here, but
  // PrepareModuleLaunch later fails if none has been set by then.
  if (!entry.empty()) {
    const std::string path = fmt::format("game:\\{}", entry);
    // Checking first gives a missing file its own message, apart from a file that exists but does
    // not load.
    if (!file_system_ || !file_system_->Stat(path)) {
      Teardown();
      return std::unexpected(LoadError(fmt::format("Entrypoint XEX {} was not found", path)));
    }
    if (auto loaded = LoadXEX(path); !loaded) {
      Teardown();
      return std::unexpected(LoadError(fmt::format("Failed to load XEX ({}), {}", path, loaded.error().message)));
    }
  }

  // Only an image that supplies a shim heap gets one, sized from heap_size_mb. It comes last, when
  // the address space is in place.
  if (image_->shim_heap && !InitializeShimHeap(GetRuntimeSettings().heap_size_mb.Get(), address_space_)) {
    Teardown();
    return std::unexpected(LoadError("shim heap initialization failed"));
  }
  return {};
}

std::expected<void, Error> TitleState::BuildRuntime() {
  // One runtime may be active per process. This check pairs with the registration at the end of
  // this function, so nothing is built while another title holds the slot.
  if (GetProcessRuntime() != nullptr) return std::unexpected(LoadError("another runtime is active", kRuntimeFailure));
  KernelServices* services = GetKernelServices();
  if (!services) return std::unexpected(LoadError("the kernel module is not running", kRuntimeFailure));
  if (!services->xam_title_lifecycle || !services->xam_title_services) {
    return std::unexpected(
        LoadError("the kivxam module is not loaded, a title cannot launch without it", kRuntimeFailure));
  }
  // Must precede MountTitle, which uses the game and update folders resolved here.
  ResolvePathSettings();
  platform::SEHInitialize();
  Clock::SetGuestTickFrequency(kGuestTickFrequency);
  Clock::SetGuestSystemTimeBase(Clock::QueryHostSystemTime());
  Clock::SetGuestTimeScalar(1.0);
  platform::WidenProcessAffinity();
  ui_system_ = nullptr;
  // A first value only: AttachRuntime works the language out again at launch, when there is a host
  // UI to ask.
  language_ = ResolveSettingLanguage(kernel::GetKernelSettings().user_language.Get());

  // Each part replaces any previous one; what uses the old space goes before it.
  owned_function_dispatcher_.reset();
  function_dispatcher_ = nullptr;
  guest_memory_.reset();
  owned_space_.reset();
  owned_space_ = std::make_unique<GuestAddressSpace>();
  address_space_ = owned_space_.get();
  if (!owned_space_->Initialize()) return std::unexpected(LoadError("memory init failed", kRuntimeFailure));
  owned_space_->SetBudget(GetRuntimeSettings().title_memory_mb.Get());
  guest_memory_.reset(new GuestMemory(*owned_space_));
  owned_function_dispatcher_ = std::make_unique<FunctionDispatcher>(address_space_);
  function_dispatcher_ = owned_function_dispatcher_.get();
  file_system_view_ = nullptr;
  file_system_.reset();
  // Without a factory the file system stays null. MountTitle reports that as an error only when a
  // game folder is set.
  file_system_ = services->file_system_factory ? services->file_system_factory->CreateFileSystem() : nullptr;
  file_system_view_ = file_system_.get();

  if (auto built = BuildKernelState(); !built) return std::unexpected(LoadError(built.error().message, kRuntimeFailure));
  if (auto created = CreateSystemModules(); !created) {
    return std::unexpected(LoadError(created.error().message, kRuntimeFailure));
  }
  if (auto mounted = MountTitle(); !mounted) return std::unexpected(LoadError(mounted.error().message, kRuntimeFailure));

  // Set after the parts above are built, with release order so that a thread reading the flag with
  // acquire also sees them. Functions, imports and the entry XEX still follow, so a true flag does
  // not mean that Load has succeeded.
  loaded_.store(true, std::memory_order_release);
  detail::RegisterProcessRuntime(&owner_);
  if (tool_mode_) log::Write(g_system_log, log::kDetail, "Runtime initialized in tool mode (no GPU)");
  return {};
}

std::expected<void, Error> TitleState::MountTitle() {
  // No game folder counts as success, which lets a runtime be built with nothing mounted.
  if (game_folder_.empty()) {
    log::Write(g_system_log, log::kWarning, "TitleRuntime::Load: no game_data_root, the standard mounts are skipped");
    return {};
  }
  if (!file_system_) return std::unexpected(Error{6, "the title has no file system", 0});
  if (auto mounted = file_system_->MountTitle(game_folder_, update_folder_, game_writable_); !mounted) {
    return std::unexpected(mounted.error());
  }
  TitlePaths& paths = GetTitlePaths();
  file_system_->SetOverlay(kiv::detail::ResolveSettingPath(paths.mods_root.GetValue()),
                           SplitList(paths.hidden_files.GetValue()));
  return {};
}

void TitleState::ResolvePathSettings() {
  TitlePaths& paths = GetTitlePaths();
  game_folder_ = kiv::detail::ResolveSettingPath(paths.game_root.GetValue());
  game_writable_ = paths.game_writable.Get();
  const auto platform_paths = GetPathSettings();
  // The data folder is the second registered path setting; with fewer than two it stays empty.
  data_folder_ = platform_paths.size() > 1 ? kiv::detail::ResolveSettingPath(platform_paths[1]->GetValue())
                                           : std::filesystem::path();
  update_folder_ = kiv::detail::ResolveSettingPath(paths.update_root.GetValue());
  // The metadata folder is resolved only when its setting comes from a layer other than 0, and is
  // empty otherwise.
  metadata_folder_ = paths.metadata_root.GetLayer() != 0 ? kiv::detail::ResolveSettingPath(paths.metadata_root.GetValue())
                                                          : std::filesystem::path();
}

std::expected<void, Error> TitleState::RegisterRecompiledFunctions() {
  const ppc::PPCImage& image = *image_;
  codegen_flags_ = image.codegen_flags;
  mappings_ = image.mappings;
  call_usage_ = image.call_usage;
  if (image.recompiled_code_hook) {
    std::span<const std::byte> code;
    image.recompiled_code_hook(code);
    // The hook fills the span it is given by reference; the dispatcher receives that code before
    // the function table is initialized.
    function_dispatcher_->AddRecompiledCode(code);
  }
  if (!function_dispatcher_->InitializeFunctionTable(image.code_start, image.code_size, image.image_start,
                                                     image.image_size, true)) {
    return std::unexpected(LoadError("the function table cannot be initialized", kRuntimeFailure));
  }

  u64 registered = 0;
  u64 duplicates = 0;
  u64 rejected = 0;
  // The table ends at the first entry whose guest address is 0, and a null table registers
  // nothing.
  for (const ppc::PPCFunctionMapping* mapping = image.mappings; mapping && mapping->guest_address != 0; ++mapping) {
    // An entry without a host function is skipped and not counted, so it cannot fail the load.
    if (!mapping->function) continue;
    // An address that needs more than 32 bits would alias a lower one: it is refused, not cut.
    if (mapping->guest_address > 0xFFFFFFFFu) {
      ++rejected;
      continue;
    }
    // Nothing is lost in this cast after the check above. Without it, 0x182000000 would become
    // 0x82000000 and take another function's slot.
    const u32 address = static_cast<u32>(mapping->guest_address);
    // A duplicate is only a warning. The entry still goes to SetFunction, so it is counted twice,
    // as a duplicate and as registered or rejected.
    if (function_dispatcher_->GetFunction(address)) {
      log::Write(g_system_log, log::kWarning, "func_mappings: duplicate guest address {:08X}", address);
      ++duplicates;
    }
    if (function_dispatcher_->SetFunction(address, mapping->function)) {
      ++registered;
    } else {
      ++rejected;
    }
  }
  log::Write(g_system_log, log::kDetail, "Registered {} recompiled functions ({} duplicates, {} rejected)", registered,
             duplicates, rejected);
  // Tested after the whole table has been walked, so the error carries the full count. A single
  // rejected entry is enough to fail the load.
  if (rejected != 0) {
    return std::unexpected(LoadError(fmt::format("{} func_mappings entries were rejected", rejected), kRuntimeFailure));
  }
  log::Write(g_system_log, log::kDetail, "Runtime setup complete (code {:08X} to {:08X}, image {:08X} to {:08X})",
             image.code_start, image.code_start + image.code_size, image.image_start,
             image.image_start + image.image_size);
  const ppc::PPCCodegenFlags& f = codegen_flags_;
  log::Write(g_system_log, log::kDetail,
             "Codegen config skip_lr={} skip_msr={} ctr={} xer={} cr={} reserved={} non_argument={} non_volatile={}",
             f.skip_lr, f.skip_msr, f.ctr, f.xer, f.cr, f.reserved, f.non_argument, f.non_volatile);
  return {};
}

}  // namespace kiv::kernel
