// The dynamic linker as the oracle: every forwarded name is a defined symbol of the module library
// itself, and nothing behind the thunks is exported.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

#include "kernel/exports/forwarded_lists.h"
#include "ppc/context.h"

namespace kiv::kernel {
namespace {

// Loads the built library anew for each test and checks names in it through dlsym and dladdr.
// Finding a name is not proof enough, because dlsym on a handle also searches the library's
// dependencies, so ExpectDefinedHere asks dladdr which file and which symbol own the address. The
// last test calls one thunk directly with its own context and memory, without starting a title.
class ModuleLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = dlopen(KIV_KERNEL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
  }
  void TearDown() override {
    if (handle_) dlclose(handle_);
  }

  void* Find(std::string_view name) { return dlsym(handle_, std::string(name).c_str()); }

  void ExpectDefinedHere(std::string_view name) {
    void* symbol = Find(name);
    ASSERT_NE(symbol, nullptr) << name;
    Dl_info info{};
    ASSERT_NE(dladdr(symbol, &info), 0) << name;
    EXPECT_EQ(std::string(info.dli_fname), std::string(KIV_KERNEL_LIBRARY)) << name;
    ASSERT_NE(info.dli_sname, nullptr) << name;
    // Two forwarded names at one address would fail here, since dladdr can report only one of
    // them.
    EXPECT_EQ(std::string_view(info.dli_sname), name);
  }

  void* handle_ = nullptr;
};

TEST_F(ModuleLibrary, EveryForwardedNameIsADefinedSymbol) {
  for (std::string_view name : kXamForwardedSymbols) ExpectDefinedHere(name);
  for (const auto& e : kXbdmForwardedExports) ExpectDefinedHere(e.symbol);
}

TEST_F(ModuleLibrary, SlotsAndTheReportAreNotExported) {
  EXPECT_EQ(Find("kiv_xam_forwarding_slots"), nullptr);
  EXPECT_EQ(Find("kiv_xbdm_forwarding_slots"), nullptr);
  EXPECT_EQ(Find("kiv_report_missing_xam_body"), nullptr);
  EXPECT_EQ(Find("DmWalkLoadedModules"), nullptr);
}

TEST_F(ModuleLibrary, ThunksOfTheLoadedLibraryRunTheirDefaultStubs) {
  auto* thunk = reinterpret_cast<ppc::PPCFunc*>(Find("__imp__DmWalkLoadedModules"));
  ASSERT_NE(thunk, nullptr);
  ppc::PPCContext ctx{};
  // All ones beforehand, so a stub that set only the low half of r3 would fail the compare.
  ctx.r3 = ~0ull;
  u8 memory[16] = {};
  thunk(ctx, memory);
  EXPECT_EQ(ctx.r3, 0x94FC8960u);
}

}  // namespace
}  // namespace kiv::kernel
