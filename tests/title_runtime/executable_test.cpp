// The executable applied to the kernel state: the title process fields from its headers, the kernel
// variables that name it, the Kernel Dispatch thread, and where its achievement metadata is found.
#include <fstream>

#include <gtest/gtest.h>

#include "base/capture_sink.h"
#include "base/endian.h"
#include "host/standins/xex_builder.h"
#include "kernel/kernel_block.h"
#include "kernel/memory/guest_memory.h"
#include "kernel/modules/module_object.h"
#include "kernel/modules/module_registry.h"
#include "kernel/objects/dispatcher.h"
#include "kernel/objects/object_table.h"
#include "kernel/title_runtime.h"
#include "kernel/xboxkrnl/xboxkrnl_module.h"
#include "title_host.h"

namespace kiv::test {
namespace {

using kernel::TitleRuntime;

// Loads generated executables through TitleRuntime and reads back what the load left in guest
// memory, in the module objects and in the achievement manager. A test adjusts the builder from
// Title, and Load writes the built file under the game folder, names it in the entry setting and
// loads a new runtime. TitleProcess and VariableText then give access to the results. The host has
// to be attached before a runtime loads and detached only once the runtime is gone. The metadata
// search at the end needs no executable and sets up its own host.
void WriteFile(const std::filesystem::path& path, const std::vector<u8>& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A lone '#' is an empty comment in TOML, so the file exists and parses but holds no entry.
void Touch(const std::filesystem::path& path) { WriteFile(path, {'#'}); }

// Sets neither a stack size nor a TLS header, so a test that adds none sees the values a title
// gets without them.
host::XexBuilder Title() {
  host::XexBuilder builder;
  builder.entry_point = 0x82000400;
  builder.title_id = 0x4D5307E6;
  builder.sections.push_back({".text", 0x1000, std::vector<u8>(0x100, 0x60), 0, 0x60000000});
  return builder;
}

// A TLS-info header: slot count, raw-data address, data size, raw-data size.
host::XexRawHeader TLSHeader(u32 slots) {
  // Guest structures are big-endian, hence the StoreBE calls. The last three words are fixed marks
  // that the first test finds again at 0x20, 0x24 and 0x28 of the title process.
  std::vector<u8> data(16);
  StoreBE<u32>(data.data(), slots);
  StoreBE<u32>(data.data() + 4, 0x82001234);
  StoreBE<u32>(data.data() + 8, 0x40);
  StoreBE<u32>(data.data() + 12, 0x20);
  return {0x00020104, 0, data};
}

class ExecutableTest : public ::testing::Test {
 protected:
  void SetUp() override { host_.Attach(); }
  void TearDown() override {
    // The runtime goes first, because its teardown still calls into the attached host.
    runtime_.reset();
    host_.Detach();
  }

  // The file and the entry setting must be in place before the runtime loads, since the load looks
  // the executable up by that setting. The entry is used both as host path and as guest path, so
  // it suits plain names without folders.
  void Load(const host::XexBuilder& builder, std::string entry = "default.xex") {
    WriteFile(host_.game / entry, builder.Build());
    host_.Set("title", "entry", entry);
    runtime_.emplace(ppc::PPCImage{});
    auto loaded = runtime_->Load();
    ASSERT_TRUE(loaded) << loaded.error().message;
  }
  // Adds the block's guest address and the title process offset to the host address of guest
  // memory. The pointer is good only while the runtime stays loaded.
  u8* TitleProcess() {
    return runtime_->GetMembase().get() + runtime_->GetState().GetKernelBlockAddress() +
           kernel::kTitleProcessBlockOffset;
  }
  // Goes from the module's handle to its pinned object, from there to the guest address of the
  // exported variable, and reads the string at that address.
  std::string VariableText(u16 ordinal) {
    kernel::ModuleRegistry& registry = *runtime_->GetState().GetModuleRegistry();
    kernel::ObjectPin pin = runtime_->GetObjectTable().LookupByHandle(*registry.FindUserModule("xboxkrnl.exe"));
    const u32 address = pin->As<kernel::ModuleObject>()->GetVariableAddress(ordinal);
    EXPECT_NE(address, 0u);
    return *runtime_->GetGuestMemory().ReadString(address, 0x10000);
  }

  TitleHost host_;
  // Optional, so that a test can write files and change settings before the runtime is built.
  std::optional<TitleRuntime> runtime_;
};

TEST_F(ExecutableTest, TLSHeaderAndStackSizeFillTheTitleProcess) {
  host::XexBuilder builder = Title();
  // Deliberately no multiple of 0x1000, so that the rounding to 0x13000 shows.
  builder.stack_size = 0x12345;
  builder.extra_headers.push_back(TLSHeader(5));
  Load(builder);
  const u8* process = TitleProcess();
  EXPECT_EQ(process[0x18], 0x0A);
  EXPECT_EQ(process[0x19], 0x0D);
  EXPECT_EQ(process[0x1A], 0x11);
  EXPECT_EQ(process[0x1B], 6);
  EXPECT_EQ(LoadBE<u32>(process + 0x1C), 0x13000u);  // rounded up to 4 KiB
  EXPECT_EQ(LoadBE<u32>(process + 0x20), 0x82001234u);
  EXPECT_EQ(LoadBE<u32>(process + 0x24), 0x40u);
  EXPECT_EQ(LoadBE<u32>(process + 0x28), 0x20u);
  // Five slots round up to eight: 32 bytes and the first eight bits.
  EXPECT_EQ(LoadBE<u16>(process + 0x2C), 32);
  EXPECT_EQ(LoadBE<u32>(process + 0x30), 0xFF000000u);
  for (u32 word = 1; word < 8; ++word) EXPECT_EQ(LoadBE<u32>(process + 0x30 + 4 * word), 0u);
  EXPECT_EQ(process[0x2F], 1);
  // The executable started the Kernel Dispatch thread.
  EXPECT_TRUE(runtime_->GetState().GetDispatcher()->IsRunning());
}

TEST_F(ExecutableTest, WithoutATLSHeaderTheTitleProcessHasNoSlots) {
  Load(Title());
  const u8* process = TitleProcess();
  EXPECT_EQ(LoadBE<u16>(process + 0x2C), 0);
  EXPECT_EQ(LoadBE<u32>(process + 0x30), 0u);
  // The same 0x10000 that the kernel block writer puts in its process blocks.
  EXPECT_EQ(LoadBE<u32>(process + 0x1C), 0x10000u);
}

TEST_F(ExecutableTest, AHugeSlotCountIsClamped) {
  host::XexBuilder builder = Title();
  // Rounding this count up in 32 bits would wrap to 0, so the limit must hold before that can
  // happen. The result is 256 slots: 256 * 4 = 1024 bytes, and 256 bits fill all eight bitmap
  // words.
  builder.extra_headers.push_back(TLSHeader(0xFFFFFFFE));
  Load(builder);
  const u8* process = TitleProcess();
  EXPECT_EQ(LoadBE<u16>(process + 0x2C), 1024);
  for (u32 word = 0; word < 8; ++word) EXPECT_EQ(LoadBE<u32>(process + 0x30 + 4 * word), 0xFFFFFFFFu);
}

TEST_F(ExecutableTest, KernelVariablesNameTheExecutable) {
  // With this setting empty, the command line is the entry name in double quotes.
  host_.Set("kernel", "command_line", "");
  Load(Title());
  kernel::ModuleRegistry& registry = *runtime_->GetState().GetModuleRegistry();
  kernel::ObjectPin executable = runtime_->GetObjectTable().LookupByHandle(*registry.GetExecutableModule());
  const auto* module = executable->As<kernel::ModuleObject>();
  EXPECT_EQ(VariableText(kernel::xboxkrnl::kExLoadedImageName), module->GetPath());
  EXPECT_EQ(VariableText(kernel::xboxkrnl::kExLoadedCommandLine), "\"default.xex\"");
}

TEST_F(ExecutableTest, ALongImageNameKeepsItsFirst255Bytes) {
  // Nested folders: no single name may pass the host's limit.
  std::string entry;
  while (entry.size() < 300) entry += std::string(60, 'd') + "\\";
  entry += "default.xex";
  // The entry setting takes guest separators while the file is created with host ones, so this
  // test cannot go through Load, which uses one string for both.
  std::string host_entry = entry;
  std::replace(host_entry.begin(), host_entry.end(), '\\', '/');
  WriteFile(host_.game / host_entry, Title().Build());
  host_.Set("title", "entry", entry);
  runtime_.emplace(ppc::PPCImage{});
  auto loaded = runtime_->Load();
  ASSERT_TRUE(loaded) << loaded.error().message;
  kernel::ModuleRegistry& registry = *runtime_->GetState().GetModuleRegistry();
  kernel::ObjectPin executable = runtime_->GetObjectTable().LookupByHandle(*registry.GetExecutableModule());
  const std::string& path = executable->As<kernel::ModuleObject>()->GetPath();
  // Makes sure there is something to cut: five folders of 61 characters and the file name already
  // give 316.
  ASSERT_GT(path.size(), 255u);
  EXPECT_EQ(VariableText(kernel::xboxkrnl::kExLoadedImageName), path.substr(0, 255));
}

TEST_F(ExecutableTest, AchievementsGoToTheManagerAndAMetadataErrorIsOnlyLogged) {
  Touch(host_.game / "achievements.toml");
  // Load asserts success, so this failure must not stop the title from loading.
  host_.xam.achievements.metadata_failure = Error{2, "line 3: bad value", 0};
  log::CaptureSink sink;
  Load(Title());
  // The order matters: the achievements of the executable are handed over first, and the metadata
  // file is applied after them.
  ASSERT_GE(host_.xam.achievements.calls.size(), 2u);
  EXPECT_EQ(host_.xam.achievements.calls[0], "SetAchievements 0");
  EXPECT_EQ(host_.xam.achievements.calls[1], "LoadMetadata " + (host_.game / "achievements.toml").string());
  EXPECT_TRUE(sink.Contains(fmt::format("achievements metadata {} ignored, line 3: bad value",
                                        (host_.game / "achievements.toml").string())));
}

TEST(MetadataFileTest, TheMetadataFolderOfTheGameComesFirstAndASetRootIsTheOnlyPlace) {
  TitleHost host;
  host.Attach();
  Touch(host.game / "kiv_probe.toml");
  Touch(host.game / "metadata" / "kiv_probe.toml");
  {
    // Scoped so that this runtime is gone before the second one loads, since only one can be
    // active in the process.
    TitleRuntime runtime(ppc::PPCImage{});
    ASSERT_TRUE(runtime.Load());
    EXPECT_EQ(runtime.GetState().FindMetadataFile("kiv_probe.toml"), host.game / "metadata" / "kiv_probe.toml");
    // Removing the file changes the next answer without a new load, so each search looks at the
    // disk.
    std::filesystem::remove(host.game / "metadata" / "kiv_probe.toml");
    EXPECT_EQ(runtime.GetState().FindMetadataFile("kiv_probe.toml"), host.game / "kiv_probe.toml");
    EXPECT_EQ(runtime.GetState().FindMetadataFile("absent.toml"), std::nullopt);
    runtime.Unload();
  }
  const std::filesystem::path root = host.game / "elsewhere";
  std::filesystem::create_directories(root);
  host.Set("title", "metadata_root", root.string());
  TitleRuntime runtime(ppc::PPCImage{});
  ASSERT_TRUE(runtime.Load());
  // The game folder still holds kiv_probe.toml, so this shows that a set root has no fallback.
  EXPECT_EQ(runtime.GetState().FindMetadataFile("kiv_probe.toml"), std::nullopt);
  Touch(root / "kiv_probe.toml");
  EXPECT_EQ(runtime.GetState().FindMetadataFile("kiv_probe.toml"), root / "kiv_probe.toml");
  runtime.Unload();
  host.Detach();
}

}  // namespace
}  // namespace kiv::test
