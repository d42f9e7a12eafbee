// The module's title shims as a host's loader sees them (GNU nm and dlsym as the oracles): 69
// kivshim_ entries, and the two Win32 import names that are second entries of their twins.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

TEST(TitleShimSymbols, SixtyNineShimsAndTwoAliasesOfTheirTwins) {
  const std::string command =
      std::string("nm -D --defined-only --format=just-symbols '") + KIV_KERNEL_LIBRARY + "' | grep -c '^kivshim_'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  ASSERT_TRUE(pipe);
  int count = 0;
  ASSERT_EQ(std::fscanf(pipe.get(), "%d", &count), 1);
  EXPECT_EQ(count, 69);

  void* module = dlopen(KIV_KERNEL_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  if (module == nullptr) module = dlopen(KIV_KERNEL_LIBRARY, RTLD_NOW);
  ASSERT_NE(module, nullptr) << dlerror();
  for (const char* name : {"MoveFileA", "SetFileAttributesA"}) {
    void* alias = dlsym(module, (std::string("__imp__") + name).c_str());
    EXPECT_NE(alias, nullptr) << name;
    EXPECT_EQ(alias, dlsym(module, (std::string("kivshim_") + name).c_str())) << name;
  }
  dlclose(module);
}

}  // namespace
