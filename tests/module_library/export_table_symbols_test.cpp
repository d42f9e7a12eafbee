// Every function entry of the three tables is a dynamic symbol `__imp__<name>` of the built library,
// and the library's own table entry holds exactly that symbol's address.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

#include "kernel/modules/export_tables.h"

namespace kiv::kernel {
namespace {

TEST(ExportedSymbols, EveryFunctionEntryResolvesByNameToItsHostFunction) {
  void* library = dlopen(KIV_KERNEL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  // The tables as the loaded library holds them.
  using GetExportsFn = std::span<const ExportEntry> (*)(ExportModule) noexcept;
  auto get_exports = reinterpret_cast<GetExportsFn>(dlsym(library, "_ZN3kiv6kernel10GetExportsENS0_12ExportModuleE"));
  ASSERT_NE(get_exports, nullptr) << dlerror();

  const std::pair<ExportModule, size_t> modules[] = {
      {ExportModule::kXboxkrnl, 884}, {ExportModule::kXam, 1733}, {ExportModule::kXbdm, 255}};
  for (auto [module, expected_functions] : modules) {
    size_t functions = 0;
    for (const ExportEntry& entry : get_exports(module)) {
      if (!entry.IsFunction()) continue;
      ++functions;
      std::string symbol = "__imp__" + std::string(entry.name);
      void* address = dlsym(library, symbol.c_str());
      EXPECT_NE(address, nullptr) << symbol;
      EXPECT_EQ(address, reinterpret_cast<void*>(entry.function)) << symbol;
    }
    EXPECT_EQ(functions, expected_functions);
  }
  dlclose(library);
}

}  // namespace
}  // namespace kiv::kernel
