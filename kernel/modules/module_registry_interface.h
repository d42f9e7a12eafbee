#pragma once
// The title's directory of guest modules as the host and the other SDK modules see it
// (kiv::kernel::IModuleRegistry, version 1). Handles in and out are module-object handles of the
// title's object table; the ones the registry returns are its own list entries, which callers
// must not close.
//
// Two lists: the system-module list (AddUserModule, FindUserModule, GetUserModules) holds the
// modules the runtime implements (xboxkrnl.exe, xam.xex, xbdm.xex); the loaded-module list
// (LoadUserModule, FindLoadedModule, GetModules) holds the modules loaded from files.
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "base/platform/ranked_mutex.h"
#include "base/types.h"
#include "kiv/error.h"
#include "kiv/interface.h"

namespace kiv::kernel {

class IModuleRegistry : public IInterface {
 public:
  static constexpr std::string_view kInterfaceName = "kiv::kernel::IModuleRegistry";
  static constexpr u32 kInterfaceVersion = 1;

  // An empty name gives the executable; "kernel32.dll" gives none; else the system-module list
  // (unless skipped), then the loaded module at the name's resolved path.
  virtual std::optional<u32> FindModule(std::string_view name, bool skip_system_list) = 0;
  virtual std::optional<u32> GetExecutableModule() = 0;
  // First module of the system-module list that the name names.
  virtual std::optional<u32> FindUserModule(std::string_view name) = 0;
  // First module of the loaded-module list that the name names.
  virtual std::optional<u32> FindLoadedModule(std::string_view name) = 0;
  // Whether the system-module list has a module of that name (never for an empty name).
  virtual bool IsModuleLoaded(std::string_view name) = 0;
  virtual std::vector<u32> GetUserModules() = 0;
  virtual std::vector<u32> GetModules() = 0;
  // Loads the module at the guest path (a bare file name lies beside the executable) with the
  // modules it imports from; a module already loaded gains a reference. The error carries the NT
  // status of the failure.
  virtual std::expected<u32, Error> LoadUserModule(std::string_view path, bool run_dll_main) = 0;
  virtual void UnloadUserModule(u32 handle, bool run_dll_main) = 0;
  // A file that import libraries may match by name, wherever it lies.
  virtual void AddImportFile(std::string_view file_name) = 0;
  // Lists a system module; the registry's own duplicate of the handle.
  virtual std::expected<u32, Error> AddUserModule(u32 handle) = 0;
  // The host library carrying the translated code of the module at the guest path; null reads as "".
  virtual void RegisterRecompiledModule(const char* pe_name, const char* guest_path, const char* library_name) = 0;
  // Guards the load counts in the guest loader entries. Never held across LoadUserModule.
  virtual platform::RankedMutex& GetLoaderLock() = 0;
};

}  // namespace kiv::kernel
