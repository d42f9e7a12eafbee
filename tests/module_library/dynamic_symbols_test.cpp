// What the module shows a host: its dynamic symbol table (GNU nm as the oracle) holds only the module
// protocol, the exported class API, the guest-callable __imp__ and kivshim_ entries and the import
// resolver; loading it names its memory tag in the process's tag table.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/memory/tags.h"

namespace kiv {
namespace {

std::vector<std::string> DefinedDynamicSymbols(const char* library) {
  std::string command = std::string("nm -D --defined-only --demangle --format=just-symbols '") + library + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::vector<std::string> symbols;
  if (!pipe) return symbols;
  char line[4096];
  while (std::fgets(line, sizeof(line), pipe.get())) {
    std::string_view symbol(line);
    while (!symbol.empty() && (symbol.back() == '\n' || symbol.back() == '\r')) symbol.remove_suffix(1);
    symbols.emplace_back(symbol);
  }
  return symbols;
}

bool Allowed(std::string_view symbol) {
  static const std::set<std::string_view> kProtocol = {"KiVBuildIdentity", "KiVCreateInterface",
                                                       "KiVEnumerateInterfaces"};
  // The exported class API lives in the kiv namespace: its functions and data, and the type
  // information, virtual tables and thunks of its classes.
  static const std::string_view kPrefixes[] = {"__imp__",
                                               "kivshim_",
                                               "kiv::",
                                               "typeinfo for kiv::",
                                               "typeinfo name for kiv::",
                                               "vtable for kiv::",
                                               "VTT for kiv::",
                                               "non-virtual thunk to kiv::",
                                               "virtual thunk to kiv::"};
  if (kProtocol.contains(symbol)) return true;
  for (std::string_view prefix : kPrefixes) {
    if (symbol.starts_with(prefix)) return true;
  }
  return false;
}

TEST(ModuleSymbols, TheDynamicTableHoldsOnlyTheModulesInterface) {
  const auto symbols = DefinedDynamicSymbols(KIV_KERNEL_LIBRARY);
  ASSERT_GT(symbols.size(), 1000u) << "nm gave no symbol table for " << KIV_KERNEL_LIBRARY;
  std::set<std::string_view> seen;
  for (const std::string& symbol : symbols) {
    seen.insert(symbol);
    EXPECT_TRUE(Allowed(symbol)) << symbol;
  }
  for (const char* required : {"KiVBuildIdentity", "KiVCreateInterface", "KiVEnumerateInterfaces",
                               "kiv::kernel::ResolveModuleImport(kiv::kernel::ModuleImport&)"}) {
    EXPECT_TRUE(seen.contains(required)) << required;
  }
}

TEST(ModuleSymbols, LoadingTheModuleNamesItsMemoryTag) {
  EXPECT_EQ(memory::GetTagName(memory::Tag{2}), "Runtime");
}

}  // namespace
}  // namespace kiv
