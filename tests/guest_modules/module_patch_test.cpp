// Loading a module patches its XEX with the file beside it named as its path plus "p", before the
// image is continued. The file-system stand-in reads delta patches but does not apply them, so a
// factory of this test stands in for one that does: its images move the image size by a set amount
// and write a mark into the pending image.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "host/standins/xex_image.h"
#include "kernel/memory/base_heap.h"
#include "kernel/memory/heap_types.h"
#include "kernel/modules/xex_module.h"
#include "guest_modules/module_registry_fixture.h"

namespace kiv::kernel {
namespace {

// The mark lies in code bytes that are 0x60 before patching, and below 0x20000, the smallest size
// a successful case gives the image, so it is present whether the image grows or shrinks.
constexpr u32 kMarkOffset = 0x10100;
constexpr u8 kMark[4] = {0xDE, 0xC0, 0xAD, 0xDE};

// Tells the images how to react to a patch. The change is signed and 64 bits wide so that an image
// can shrink as well as grow by almost 2 GiB.
struct PatchBehaviour {
  s64 size_change = 0;
  bool refuse_headers = false;
  bool refuse_data = false;
};
// Global because the images are created by the factory while a module loads, where a test cannot
// reach them. It has to be set before Load, and SetUp resets it so that no test inherits the
// settings of another.
PatchBehaviour g_patch;

// An image of the stand-in's reader that applies patches as g_patch says.
class PatchableImage final : public filesystem::IXEXImage {
 public:
  static std::expected<std::unique_ptr<filesystem::IXEXImage>, Error> Open(std::vector<u8> bytes, u32 image_size = 0) {
    // The constructor is private, so std::make_unique could not call it. The bytes move into the
    // image here, which is why the inner reader is opened on image->bytes_ and not on the
    // parameter.
    auto image = std::unique_ptr<PatchableImage>(new PatchableImage(std::move(bytes)));
    auto inner = host::OpenXEXImage(image->bytes_);
    if (!inner) return std::unexpected(inner.error());
    image->inner_ = std::move(*inner);
    image->loader_ = image->inner_->GetLoaderInfo();
    if (image_size) image->loader_.image_size = image_size;
    return image;
  }

  const u8* GetHeader() const override { return inner_->GetHeader(); }
  filesystem::XEXDataInfo GetDataInfo() const override { return inner_->GetDataInfo(); }
  std::optional<u32> GetOptHeaderValue(u32 key) const override { return inner_->GetOptHeaderValue(key); }
  // Returns the copy and not the inner image's record, since this is where a changed image size
  // becomes visible.
  const filesystem::XEXLoaderInfo& GetLoaderInfo() const override { return loader_; }
  std::span<const filesystem::XEXImportLibrary> GetImportLibraries() const override {
    return inner_->GetImportLibraries();
  }
  bool IsPatch() const override { return inner_->IsPatch(); }
  u8 GetKeyKind() const override { return inner_->GetKeyKind(); }
  std::expected<void, Error> Decode(std::span<const u8> file, std::span<u8> out) const override {
    return inner_->Decode(file, out);
  }
  std::expected<std::unique_ptr<filesystem::IXEXImage>, Error> PatchHeaders(const filesystem::IXEXImage&) const override {
    if (g_patch.refuse_headers) return std::unexpected(StatusError(0xC000000D));
    // The result is a new image over the same bytes with a shifted size; the patch passed in is
    // not read. The sum is made in 64 bits before the cast: 0x30000 with a change of -0x10000
    // gives 0x20000.
    return Open(bytes_, static_cast<u32>(loader_.image_size + g_patch.size_change));
  }
  std::expected<void, Error> ApplyDelta(const filesystem::IXEXImage&, std::span<u8> image) const override {
    if (g_patch.refuse_data) return std::unexpected(Error(2, "the delta overruns the image"));
    // The mark needs 0x10104 bytes, and a smaller image is refused before anything is written.
    if (image.size() < kMarkOffset + sizeof(kMark)) return std::unexpected(Error(2, "image too small"));
    std::memcpy(image.data() + kMarkOffset, kMark, sizeof(kMark));
    return {};
  }
  const u8* FindOptHeader(u32 key) const override { return inner_->FindOptHeader(key); }
  std::span<const u32> GetAlternateTitleIDs() const override { return inner_->GetAlternateTitleIDs(); }

 private:
  explicit PatchableImage(std::vector<u8> bytes) : bytes_(std::move(bytes)) {}

  std::vector<u8> bytes_;
  std::unique_ptr<filesystem::IXEXImage> inner_;
  filesystem::XEXLoaderInfo loader_;
};

// Passes each call on to the inner factory except OpenXEXImage, which gives images that can be
// patched. It holds only a reference, so the inner factory must outlive it.
class PatchingFactory final : public filesystem::IFileSystemFactory {
 public:
  explicit PatchingFactory(filesystem::IFileSystemFactory& inner) : inner_(inner) {}
  std::unique_ptr<filesystem::IFileSystem> CreateFileSystem() override { return inner_.CreateFileSystem(); }
  std::expected<std::unique_ptr<filesystem::IXEXImage>, Error> OpenXEXImage(std::span<const u8> bytes) override {
    // The bytes are copied, so the image does not depend on the caller's buffer staying alive.
    return PatchableImage::Open({bytes.begin(), bytes.end()});
  }
  std::expected<filesystem::PEInfo, Error> ReadPEInfo(std::span<const u8> image) override {
    return inner_.ReadPEInfo(image);
  }
  filesystem::OptionalHeaderMatch FindOptionalHeader(std::span<const u8> header, u32 key) override {
    return inner_.FindOptionalHeader(header, key);
  }

 private:
  filesystem::IFileSystemFactory& inner_;
};

class ModulePatchTest : public test::ModuleRegistryTest {
 protected:
  void SetUp() override {
    // The base fixture is set up first, so the factory stored below is the one in force when a
    // test loads a module.
    ModuleRegistryTest::SetUp();
    g_patch = {};
    KernelServicesRecord().file_system_factory = &patching_;
    WriteFile("default.xex", test::DllImage(kBase, 1).Build());
    host::XexBuilder patch = test::DllImage(kBase, 0);
    patch.module_flags = 0x10;  // a delta patch
    // The delta-patch descriptor: its length, the new version at +4, the base version at +8.
    std::vector<u8> descriptor(12, 0);
    StoreBE<u32>(descriptor.data(), 12);
    // The version is packed as 4, 4, 16 and 8 bits: 0x20012345 splits into 2, 0, 0x0123 and 0x45,
    // which the log prints as 2.0.291.69. The base version 0x20012300 prints as 2.0.291.0.
    StoreBE<u32>(descriptor.data() + 4, 0x20012345);
    StoreBE<u32>(descriptor.data() + 8, 0x20012300);
    patch.extra_headers.push_back({0x5FF, 0, descriptor});
    // The patch is built but not written to disk, so a test without a patch file needs no clean-up
    // and the others write it themselves.
    patch_file_ = patch.Build();
  }
  // Loads the title into a new module object on each call. Tests that load more than once unload
  // module_ in between, because all of the images use the same address range.
  u32 Load() {
    const u32 handle = ModuleObject::CreateUserModule(runtime_);
    module_ = Module(handle);
    return module_ ? module_->LoadFromFile("game:\\default.xex") : 0;
  }
  // An address that no heap covers, or whose region cannot be queried, counts as not committed.
  bool Committed(u32 address) {
    HeapAllocation region{};
    BaseHeap* heap = space_.LookupHeap(address);
    return heap && heap->QueryRegionInfo(address, &region) && region.state == 3;
  }

  static constexpr u32 kBase = 0x82000000;
  PatchingFactory patching_{factory_};
  std::vector<u8> patch_file_;
  ModuleObject* module_ = nullptr;
};

TEST_F(ModulePatchTest, WithoutAPatchFileTheImageLoadsAsItIs) {
  ASSERT_EQ(Load(), 0u);
  EXPECT_FALSE(sink_.Contains("Loading XEX patch"));
  EXPECT_EQ(module_->GetXEX()->GetImageSize(), 0x30000u);
  // The word at the mark's offset still holds the section's own bytes, so nothing was patched.
  EXPECT_EQ(LoadBE<u32>(membase() + kBase + kMarkOffset), 0x60606060u);
}

TEST_F(ModulePatchTest, APatchThatGrowsOrShrinksTheImageIsAppliedBeforeItIsContinued) {
  const struct {
    const char* label;
    s64 size_change;
    u32 image_size;
    bool last_page_committed;
  } cases[] = {
      {"same size", 0, 0x30000, true},
      {"grown by a page", 0x10000, 0x40000, true},
      {"shrunk by a page", -0x10000, 0x20000, false},
  };
  for (const auto& c : cases) {
    g_patch = {c.size_change, false, false};
    WriteFile("default.xexp", patch_file_);
    ASSERT_EQ(Load(), 0u) << c.label;
    EXPECT_TRUE(sink_.Contains("Loading XEX patch from \\Device\\Cdrom0\\default.xexp")) << c.label;
    EXPECT_TRUE(sink_.Contains("XEX patch applied successfully, base version 2.0.291.0, new version 2.0.291.69"))
        << c.label;
    EXPECT_EQ(module_->GetXEX()->GetImageSize(), c.image_size) << c.label;
    // The loader entry shows the patched size, so it must be filled in after the patch has been
    // applied.
    EXPECT_EQ(LoadBE<u32>(membase() + module_->GetLoaderEntry() + ModuleObject::kEntryImageSizeOffset), c.image_size);
    // The patched bytes reached guest memory.
    EXPECT_EQ(std::memcmp(membase() + kBase + kMarkOffset, kMark, sizeof(kMark)), 0) << c.label;
    EXPECT_EQ(Committed(kBase + c.image_size - 4), true) << c.label;
    // 0x2FFFC is the last word of the unpatched 0x30000 bytes. It stays committed when the image
    // keeps its size or grows, and is given back when the image shrinks to 0x20000.
    EXPECT_EQ(Committed(kBase + 0x2FFFC), c.last_page_committed) << c.label;
    EXPECT_EQ(module_->Unload(), 0u);
    // Nothing of the image stays behind, the pages a patch grew it by included.
    EXPECT_FALSE(Committed(kBase)) << c.label;
    EXPECT_FALSE(Committed(kBase + c.image_size - 4)) << c.label;
    // Without this, messages from one row would satisfy the checks of the next.
    sink_.Clear();
  }
}

TEST_F(ModulePatchTest, APatchThatFailsFailsTheLoad) {
  WriteFile("default.xexp", patch_file_);
  const struct {
    const char* label;
    PatchBehaviour behaviour;
    const char* message;
    int status;
  } cases[] = {
      {"headers refused", {0, true, false}, "XEX header patch failed, NT status C000000D (code 6)", 2},
      {"data refused", {0, false, true}, "XEX patch application failed, the delta overruns the image (code 2)", 9},
      {"no room to grow", {0x7FFF0000, false, false}, "Unable to allocate XEX memory at 82030000 with size 7FFF0000.", 6},
  };
  for (const auto& c : cases) {
    g_patch = c.behaviour;
    // Load gives the same status for each of these failures; the step that failed shows only in
    // the logged number, 2, 9 or 6.
    EXPECT_EQ(Load(), 0xC0000001u) << c.label;
    EXPECT_TRUE(sink_.Contains(c.message)) << c.label;
    EXPECT_TRUE(sink_.Contains(fmt::format("Failed to apply XEX patch, status {}", c.status))) << c.label;
    // The load stops before the image is continued, so there is no header copy yet. Unload must
    // still succeed, and it frees the range for the next row.
    EXPECT_EQ(module_->GetHeaderCopy(), 0u) << c.label;
    EXPECT_EQ(module_->Unload(), 0u);
    sink_.Clear();
  }
  // A patch file that is no XEX.
  WriteFile("default.xexp", {'X', 'E', 'X', '3'});
  EXPECT_EQ(Load(), 0xC0000001u);
  // The number is 0xC0000002 in decimal, the status a module gives for an unknown magic.
  EXPECT_TRUE(sink_.Contains("Failed to load XEX patch, status 3221225474"));
}

TEST_F(ModulePatchTest, APatchModuleIsNoTargetAndAnImageIsNoPatch) {
  XEXModule plain(&*dispatcher_, runtime_);
  const std::vector<u8> file = test::DllImage(kBase, 1).Build();
  ASSERT_TRUE(plain.Load("default", "game:\\default.xex", file.data(), file.size()));
  // The image is passed as its own patch; it is an ordinary image and not a delta patch, so
  // ApplyPatch returns 1.
  EXPECT_EQ(plain.ApplyPatch(&plain), 1);
  plain.Unload();
}

}  // namespace
}  // namespace kiv::kernel
