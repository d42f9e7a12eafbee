// The module protocol as a host sees it, through the shared library itself.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/types.h"
#include "kiv/interface.h"

namespace kiv {
namespace {

// Loads the library for each test, resolves its three entry points by name and calls them through
// function pointers. One test asks for interfaces by name and version and compares the lists the
// module gives of what it requires and provides; the other passes arrays of different capacities
// to the enumeration. Both turn the returned records into Row values before comparing them.
// Everything obtained from the library is used inside the test body, before TearDown closes the
// handle.
class SharedLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = dlopen(KIV_KERNEL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    identity_ = reinterpret_cast<KiVBuildIdentityFn>(dlsym(handle_, "KiVBuildIdentity"));
    create_ = reinterpret_cast<KiVCreateInterfaceFn>(dlsym(handle_, "KiVCreateInterface"));
    enumerate_ = reinterpret_cast<KiVEnumerateInterfacesFn>(dlsym(handle_, "KiVEnumerateInterfaces"));
    // A missing entry point leaves a null pointer; failing fatally in SetUp keeps the test body
    // from calling it.
    ASSERT_TRUE(identity_ && create_ && enumerate_);
  }
  void TearDown() override {
    // TearDown runs even when SetUp failed, so the handle can still be null.
    if (handle_) dlclose(handle_);
  }

  void* handle_ = nullptr;
  KiVBuildIdentityFn identity_ = nullptr;
  KiVCreateInterfaceFn create_ = nullptr;
  KiVEnumerateInterfacesFn enumerate_ = nullptr;
};

// InterfaceInfo carries its name as a C string, which == would compare by address; the std::string
// copy compares by text.
struct Row {
  std::string name;
  u32 version;
  u32 flag;
  bool operator==(const Row&) const = default;
};

// Each name must be non-null, so a span passed here may cover only entries that were filled in.
std::vector<Row> Rows(std::span<const InterfaceInfo> infos) {
  std::vector<Row> rows;
  for (const auto& info : infos) rows.push_back({info.name, info.version, info.flag});
  return rows;
}

TEST_F(SharedLibrary, AnswersTheModuleProtocol) {
  EXPECT_STREQ(identity_(), "0.11.0.0-dev.unknown");

  auto* module = static_cast<IModule*>(create_("kiv::IModule", 2));
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module->GetModuleName(), "kivkernel");
  EXPECT_EQ(Rows(module->GetRequiredInterfaces()),
            (std::vector<Row>{{"kiv::ISettingsRegistry", 1, 0},
                              {"kiv::ILogger", 2, 0},
                              {"kiv::filesystem::IFileSystemFactory", 2, 0},
                              {"kiv::ui::IUISystem", 2, 0}}));
  // Vectors compare element by element, so the order of the interfaces is checked as well.
  EXPECT_EQ(Rows(module->GetProvidedInterfaces()),
            (std::vector<Row>{{"kiv::kernel::IKernelControl", 2, 1},
                              {"kiv::kernel::IObjectTable", 2, 0},
                              {"kiv::kernel::IThreadRegistry", 2, 0},
                              {"kiv::kernel::IModuleRegistry", 1, 0},
                              {"kiv::kernel::INotificationBroadcaster", 1, 0},
                              {"kiv::kernel::IOverlappedDispatcher", 1, 0}}));

  // Only version 2 of "kiv::IModule" is the module; nothing else answers without a title.
  EXPECT_EQ(create_("kiv::IModule", 1), nullptr);
  EXPECT_EQ(create_("kiv::kernel::IObjectTable", 2), nullptr);
  EXPECT_EQ(create_("kiv::kernel::IObjectTable", 1), nullptr);
  EXPECT_EQ(create_(nullptr, 2), nullptr);
  EXPECT_NE(create_("kiv::kernel::IKernelControl", 2), nullptr);
  EXPECT_EQ(create_("kiv::kernel::IKernelControl", 1), nullptr);
}

TEST_F(SharedLibrary, EnumeratesSevenInterfacesUpToTheCapacity) {
  EXPECT_EQ(enumerate_(nullptr, 0), 7u);
  EXPECT_EQ(enumerate_(nullptr, 5), 7u);  // no array: nothing copied, still the count

  InterfaceInfo none[1] = {{"untouched", 9, 9}};
  EXPECT_EQ(enumerate_(none, 0), 7u);
  EXPECT_STREQ(none[0].name, "untouched");

  // The fourth element lies past the capacity of 3 and keeps its marker only if copying stops
  // there.
  InterfaceInfo three[4] = {{}, {}, {}, {"untouched", 9, 9}};
  EXPECT_EQ(enumerate_(three, 3), 7u);
  EXPECT_EQ(Rows(std::span(three, 3)), (std::vector<Row>{{"kiv::IModule", 2, 0},
                                                         {"kiv::kernel::IKernelControl", 2, 1},
                                                         {"kiv::kernel::IObjectTable", 2, 0}}));
  EXPECT_STREQ(three[3].name, "untouched");

  // One slot more than there are interfaces: the eighth stays zeroed, which is why Rows below gets
  // only the first 7.
  InterfaceInfo all[8] = {};
  EXPECT_EQ(enumerate_(all, 8), 7u);
  EXPECT_EQ(Rows(std::span(all, 7)).back(), (Row{"kiv::kernel::IOverlappedDispatcher", 1, 0}));
  EXPECT_EQ(all[7].name, nullptr);
}

}  // namespace
}  // namespace kiv
