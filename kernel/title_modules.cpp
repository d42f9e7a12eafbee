// The title's guest modules: the module registry's part of loading and teardown, the system modules
// and the executable.
#include "base/log.h"
#include "kernel/exports/xbdm_module.h"
#include "kernel/log_categories.h"
#include "kernel/memory/address_space.h"
#include "kernel/modules/module_object.h"
#include "kernel/modules/module_registry.h"
#include "kernel/objects/close_handle.h"
#include "kernel/objects/dispatcher.h"
#include "kernel/objects/object_table.h"
#include "kernel/title_runtime.h"
#include "kernel/xboxkrnl/xboxkrnl_module.h"

namespace kiv::kernel {
namespace {

// The registry is held twice: owned_module_registry_ controls its lifetime and module_registry_ is
// the plain pointer most methods here use. LoadXEX creates a module object, loads the file into it
// and passes its handle to ApplyExecutableModule, which makes it the executable and sets up what
// depends on that. Launch calls ApplyExecutableModule again with the same handle, so it must do
// nothing the second time.
constexpr u32 kNoMemory = 0xC0000017;

}  // namespace

void TitleState::CreateModuleRegistry() {
  // The old registry is gone before the new one is built, so two never exist together.
  // object_table_ must already exist.
  owned_module_registry_.reset();
  owned_module_registry_ = std::make_unique<ModuleRegistry>(owner_, *object_table_);
  module_registry_ = owned_module_registry_.get();
}

// The cast to the interface comes before the conversion to void*, so the caller must cast back to
// IModuleRegistry* and to no other type.
void* TitleState::ModuleRegistryFace() noexcept { return static_cast<IModuleRegistry*>(module_registry_); }

void TitleState::AddImportFile(const std::string& file) {
  if (module_registry_) module_registry_->AddImportFile(file);
}

std::optional<u32> TitleState::ExecutableModuleHandle() {
  return module_registry_ ? module_registry_->GetExecutableModule() : std::nullopt;
}

void TitleState::UnloadAllModules() {
  if (owned_module_registry_) owned_module_registry_->UnloadAllModules();
}

void TitleState::ReleaseRecompiledLibraries() {
  if (owned_module_registry_) owned_module_registry_->ReleaseRecompiledLibraries();
}

void TitleState::DestroyModuleRegistry() noexcept {
  if (!owned_module_registry_) return;
  // The view is cleared first, so methods that test it find no registry while the destructor runs.
  module_registry_ = nullptr;
  owned_module_registry_.reset();
}

std::expected<void, Error> TitleState::CreateSystemModules() {
  const u32 handles[] = {
      xboxkrnl::CreateXboxkrnlModule(owner_),
      ModuleObject::CreateKernelModule(owner_, "xe:\\xam.xex"),
      xbdm::CreateXbdmModule(owner_),
  };
  // The registry is used unchecked, so it must exist by now. The first failure stops the loop, and
  // Load's Teardown cleans up.
  for (u32 handle : handles) {
    if (auto added = module_registry_->AddUserModule(handle); !added) return std::unexpected(added.error());
  }
  return {};
}

std::expected<void, Error> TitleState::LoadXEX(const std::string& path) {
  log::Write(g_system_log, log::kDetail, "Loading XEX image {}", path);
  const u32 handle = ModuleObject::CreateUserModule(owner_);
  if (handle == 0) return std::unexpected(Error{6, "no module object for the image", kNoMemory});
  ObjectPin pin = object_table_->LookupByHandle(handle);
  ModuleObject* module = pin ? pin->As<ModuleObject>() : nullptr;
  const u32 status = module ? module->LoadFromFile(path) : 0xC0000008;
  // The top bit marks failure: 0xC0000008, used when the handle gives no module, is negative as a
  // signed value, while 0 passes.
  if (static_cast<s32>(status) < 0) {
    // This function's reference is dropped before the handle is closed, so the pin does not keep
    // the failed module alive.
    pin.Release();
    CloseHandleNoThrow(g_system_log, *object_table_, handle);
    return std::unexpected(Error{6, fmt::format("cannot load {}, status {:08X}", path, status), status});
  }
  pin.Release();
  ApplyExecutableModule(handle);
  log::Write(g_system_log, log::kDetail, "  XEX image loaded successfully");
  return {};
}

void TitleState::ApplyExecutableModule(u32 module_handle) {
  if (!object_table_ || !module_registry_) return;
  ObjectPin pin = object_table_->LookupByHandle(module_handle);
  ModuleObject* module = pin && pin->GetKind() == ObjectKind::kModule ? pin->As<ModuleObject>() : nullptr;
  if (std::optional<u32> current = module_registry_->GetExecutableModule(); current && module) {
    ObjectPin executable = object_table_->LookupByHandle(*current);
    if (executable && executable.get() == pin.get()) return;  // already the executable: launch changes nothing
  }
  // The handle is recorded even when it names no module object; only the setup below is skipped
  // then.
  module_registry_->SetExecutableModule(module_handle);
  if (!module) return;

  ApplyExecutableHeaders(*module);
  ModuleObject* kernel_module = nullptr;
  // Declared outside the if so that the kernel module stays pinned through
  // WriteExecutableVariables, which gets null when xboxkrnl.exe is not found.
  ObjectPin kernel_pin;
  if (std::optional<u32> kernel_handle = module_registry_->FindUserModule("xboxkrnl.exe")) {
    kernel_pin = object_table_->LookupByHandle(*kernel_handle);
    kernel_module = kernel_pin && kernel_pin->GetKind() == ObjectKind::kModule ? kernel_pin->As<ModuleObject>() : nullptr;
  }
  WriteExecutableVariables(*module, kernel_module);
  if (dispatcher_) dispatcher_->Start();
  LoadAchievementMetadata();
}

}  // namespace kiv::kernel
