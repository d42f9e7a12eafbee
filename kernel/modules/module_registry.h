#pragma once
// The title's directory of guest modules: the handles of the system modules the runtime creates, of
// the modules loaded from files while the title runs and of the title executable. It loads modules
// from guest paths with the modules they import, attaches the host libraries carrying a module's
// translated code, runs DllMain on the calling guest thread, counts references in the guest loader
// entries and unloads modules with their dependencies. One registry serves a title; the title's
// kernel state creates it after the object table and its teardown unloads everything.
//
// Every handle in the lists is the registry's own duplicate, closed when it leaves the list. Lock
// ranks ascend: loader lock 2, lists lock 6, library lock (a leaf); the lists lock is held only to
// copy or change the lists, so object-table look-ups, loads and unloads run on copies without it.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/platform/dynamic_library.h"
#include "base/platform/ranked_mutex.h"
#include "base/types.h"
#include "kernel/modules/import_source.h"
#include "kernel/modules/module_registry_interface.h"
#include "kernel/modules/xex_module.h"
#include "kernel/objects/kernel_object.h"

namespace kiv::kernel {

class IObjectTable;
class ModuleObject;
class TitleRuntime;

class ModuleRegistry final : public IModuleRegistry, public ModuleImportSource, public NonCopyable {
 public:
  // Publishes itself as the source of run-time import resolution.
  ModuleRegistry(TitleRuntime& runtime, IObjectTable& table);
  // Withdraws the publication, closes the handles still listed and destroys the host libraries left.
  ~ModuleRegistry() override;

  // IModuleRegistry.
  std::optional<u32> FindModule(std::string_view name, bool skip_system_list) override;
  std::optional<u32> GetExecutableModule() override;
  std::optional<u32> FindUserModule(std::string_view name) override;
  std::optional<u32> FindLoadedModule(std::string_view name) override;
  bool IsModuleLoaded(std::string_view name) override;
  std::vector<u32> GetUserModules() override;
  std::vector<u32> GetModules() override;
  std::expected<u32, Error> LoadUserModule(std::string_view path, bool run_dll_main) override;
  void UnloadUserModule(u32 handle, bool run_dll_main) override;
  void AddImportFile(std::string_view file_name) override;
  std::expected<u32, Error> AddUserModule(u32 handle) override;
  void RegisterRecompiledModule(const char* pe_name, const char* guest_path, const char* library_name) override;
  platform::RankedMutex& GetLoaderLock() override { return loader_lock_; }

  // ModuleImportSource: the host function that the first loaded module of the library's name
  // exports at the ordinal.
  ppc::PPCFunc* ResolveImport(std::string_view library, u16 ordinal) override;

  // Lists a module under the loaded-module list unless one of its path is there already.
  bool AddLoadedModule(u32 handle);
  // The files an import library may be matched against, in the order they were added.
  std::vector<std::string> GetImportFiles();
  // Takes the module out of the loaded-module list; whether it was listed.
  bool RemoveModule(u32 handle);
  // The title executable (0: none); the previous one's handle is closed.
  void SetExecutableModule(u32 handle);
  void AddModuleReference(ModuleObject& module);
  // Drops one load-count reference; the last one unloads the module.
  void ReleaseModuleReference(u32 handle, bool run_dll_main);
  // Releases the references the module's bound imports hold, from the last bound to the first.
  void ReleaseImportReferences(ModuleObject& module, bool run_dll_main);
  // The module serving an import library of the importer: a loaded module of its name, else a file
  // of its name beside the importer or among the import files, loaded.
  std::expected<u32, Error> MatchImportLibrary(ModuleObject& importer, std::string_view importer_path,
                                               const XEXModule::ImportLibrary& library, bool run_dll_main);
  // Binds the importer's imports from other loaded modules; an NT status.
  u32 BindUserImports(ModuleObject& module, std::string_view path, bool run_dll_main);
  // Teardown: unloads the loaded modules from the last, then closes every listed handle.
  void UnloadAllModules();
  // Destroys the host libraries of modules unloaded so far.
  void ReleaseRecompiledLibraries();

 private:
  struct Registration {
    std::string pe_name;
    std::string guest_path;  // normalised
    std::string library_name;
  };
  struct PinnedModule {
    ObjectPin pin;
    ModuleObject* module = nullptr;
    explicit operator bool() const noexcept { return module != nullptr; }
  };

  PinnedModule Pin(u32 handle);
  // A module some registry lists, pinned; none for any other object.
  PinnedModule PinListed(u32 handle);
  std::optional<u32> FindIn(const std::vector<u32>& handles, std::string_view name);
  // The file system's path of a file that exists, else the path as given.
  std::string ResolvePath(std::string_view path);
  bool FileExists(std::string_view path);
  std::optional<u32> ReferenceLoaded(std::string_view path);
  // Adds a reference unless the module is being unloaded.
  bool TryAddModuleReference(ModuleObject& module);
  // The unload steps, run once per module by the call that claimed its unloading.
  void UnloadClaimed(ModuleObject& module, u32 handle, bool run_dll_main);
  std::expected<u32, Error> LoadNewModule(const std::string& full_path, const std::string& listed_path,
                                          bool run_dll_main);
  // Attaches the registered host library for the module, when one is registered; false when the
  // attachment failed (and was rolled back).
  bool AttachRecompiledLibrary(ModuleObject& module, std::string_view full_path);
  // DllMain with the reason on the calling guest thread; its result, or none off a guest thread.
  std::optional<u64> CallDllMain(ModuleObject& module, u32 reason);
  // Rolls back a module that did not make it into the list.
  void DiscardModule(ModuleObject& module, u32 handle, bool run_dll_main);
  void CloseListed(u32 handle);
  // Takes both lists and the executable out and closes their handles: the loaded modules from the
  // last, then the executable, then the system modules from the last.
  void CloseAllListed();

  TitleRuntime& runtime_;
  IObjectTable& table_;

  platform::RankedMutex lists_lock_{platform::LockRank::kModuleRegistry};
  u32 executable_ = 0;
  std::vector<u32> system_modules_;
  std::vector<u32> loaded_modules_;
  std::unordered_set<std::string> loading_;
  std::vector<std::string> import_files_;

  platform::RankedMutex loader_lock_{platform::LockRank::kModuleLoader};

  platform::RankedMutex library_lock_{platform::LockRank::kLeaf};
  std::vector<Registration> registrations_;
  std::unordered_map<std::string, std::optional<platform::DynamicLibrary>> attached_;
  std::vector<platform::DynamicLibrary> parked_;
};

}  // namespace kiv::kernel
