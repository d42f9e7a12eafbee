// The module's copies of the global allocation and release operators stay inside the module.
#include <dlfcn.h>

#include <gtest/gtest.h>

namespace kiv {
namespace {

// Inside libkivkernel.so the operators are bound locally: looking them up through the library finds
// the C++ runtime's, never the module's own.
TEST(AllocationOperators, TheModuleExportsNoAllocationOperator) {
  void* module = dlopen(KIV_KERNEL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  Dl_info identity{};
  ASSERT_NE(dladdr(dlsym(module, "KiVBuildIdentity"), &identity), 0);
  const char* names[] = {"_Znwm", "_Znam", "_ZnwmSt11align_val_t", "_ZnwmRKSt9nothrow_t",
                         "_ZnamSt11align_val_tRKSt9nothrow_t", "_ZdlPv", "_ZdaPv", "_ZdlPvm",
                         "_ZdaPvmSt11align_val_t", "_ZdlPvRKSt9nothrow_t"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    void* symbol = dlsym(module, name);
    if (!symbol) continue;
    Dl_info info{};
    ASSERT_NE(dladdr(symbol, &info), 0);
    EXPECT_NE(info.dli_fbase, identity.dli_fbase) << "found in " << info.dli_fname;
  }
  dlclose(module);
}

}  // namespace
}  // namespace kiv
