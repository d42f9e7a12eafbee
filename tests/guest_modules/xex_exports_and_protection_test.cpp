// XEX modules: exports by ordinal (the XEX export table or the PE export directory) and by name,
// every read of those tables kept inside the image; page protection from the loader's page
// descriptors; and the error texts of a failed load.
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/capture_sink.h"
#include "base/endian.h"
#include "base/status.h"
#include "host/standins/file_system_factory.h"
#include "host/standins/xex_builder.h"
#include "kernel/kernel_services.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/base_heap.h"
#include "kernel/memory/heap_types.h"
#include "kernel/modules/function_dispatcher.h"
#include "kernel/modules/xex_module.h"
#include "kernel/settings.h"
#include "kernel/title_runtime.h"
#include "support/scoped_memory_setting.h"

namespace kiv::kernel {
namespace {

constexpr u32 kBase = 0x82000000;

void PutLE32(std::vector<u8>& bytes, size_t offset, u32 value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<u8>(value >> (8 * i));
}
void PutLE16(std::vector<u8>& bytes, size_t offset, u16 value) {
  bytes[offset] = static_cast<u8>(value);
  bytes[offset + 1] = static_cast<u8>(value >> 8);
}

class XEXModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(space_.Initialize());
    dispatcher_.emplace(&space_);
    runtime_.GetState().SetFunctionDispatcher(&*dispatcher_);
    KernelServicesRecord().file_system_factory = &factory_;
    KernelServicesRecord().valid = true;
  }
  void TearDown() override {
    KernelServicesRecord().valid = false;
    KernelServicesRecord().file_system_factory = nullptr;
  }
  // Loads and continues a built image; null (with the failure asserted) when either step fails.
  std::unique_ptr<XEXModule> Load(const host::XexBuilder& builder) {
    const std::vector<u8> file = builder.Build();
    auto module = std::make_unique<XEXModule>(&*dispatcher_, runtime_);
    if (!module->Load("title", "game:\\title.xex", file.data(), file.size()) || !module->LoadContinue()) {
      ADD_FAILURE() << "the image did not load";
      return nullptr;
    }
    return module;
  }
  u32 Protect(u32 address) {
    u32 protect = 0;
    EXPECT_TRUE(space_.LookupHeap(address)->QueryProtect(address, &protect));
    return protect;
  }

  log::CaptureSink sink_;
  host::HostFileSystemFactory factory_;
  GuestAddressSpace space_;
  std::optional<FunctionDispatcher> dispatcher_;
  TitleRuntime runtime_{&space_};
};

// A code section and a read-only section at 0x2000 that holds the export tables.
host::XexBuilder WithExportSection(std::vector<u8> rdata) {
  host::XexBuilder builder;
  builder.entry_point = kBase + 0x1000;
  builder.sections.push_back({".text", 0x1000, std::vector<u8>(0x400, 0x60), 0, 0x60000000});
  builder.sections.push_back({".rdata", 0x2000, std::move(rdata), 0, 0x40000000});
  return builder;
}

// The XEX export table at 0x3000 (in .rdata at +0x1000): base half 0x8200, ordinals 1 to 3.
constexpr u32 kTableOffset = 0x1000;
std::vector<u8> XEXExportTable(u32 count) {
  std::vector<u8> rdata(0x2000, 0);
  StoreBE<u32>(rdata.data() + kTableOffset + 32, 0x8200);
  StoreBE<u32>(rdata.data() + kTableOffset + 36, count);
  StoreBE<u32>(rdata.data() + kTableOffset + 40, 1);
  const u32 offsets[] = {0x1000, 0, 0x1230};
  for (u32 i = 0; i < 3; ++i) StoreBE<u32>(rdata.data() + kTableOffset + 44 + 4 * i, offsets[i]);
  return rdata;
}

TEST_F(XEXModuleTest, OrdinalsThroughTheXEXExportTable) {
  for (const u32 count : {3u, 0x100000u}) {
    SCOPED_TRACE(count);
    host::XexBuilder builder = WithExportSection(XEXExportTable(count));
    builder.export_table_address = kBase + 0x2000 + kTableOffset;
    auto module = Load(builder);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->GetExportTableAddress(), kBase + 0x3000);
    EXPECT_EQ(module->GetExportAddress(u16{1}), 0x82001000u);
    // An empty slot keeps the table's formula: the image base's high half.
    EXPECT_EQ(module->GetExportAddress(u16{2}), 0x82000000u);
    EXPECT_EQ(module->GetExportAddress(u16{3}), 0x82001230u);
    if (count == 3) {
      EXPECT_EQ(module->GetExportAddress(u16{4}), 0u);
      EXPECT_TRUE(sink_.Contains("GetProcAddress(003): ordinal out of bounds"));
      // Below the ordinal base the index wraps to 16 bits.
      EXPECT_EQ(module->GetExportAddress(u16{0}), 0u);
      EXPECT_TRUE(sink_.Contains("GetProcAddress(FFFF): ordinal out of bounds"));
    } else {
      // A count the image cannot hold: a slot past the image's end reads as no export.
      EXPECT_EQ(module->GetExportAddress(u16{0}), 0u);
      EXPECT_EQ(module->GetExportAddress(u16{0x8000}), 0u);
    }
    // By name only the PE export directory answers; this image has none.
    EXPECT_EQ(module->GetExportAddress(std::string_view("Alpha")), 0u);
    module->Unload();
  }
  // A table address outside the image gives nothing.
  host::XexBuilder outside = WithExportSection(XEXExportTable(3));
  outside.export_table_address = 0x90000000;
  auto module = Load(outside);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module->GetExportAddress(u16{1}), 0u);
}

// The PE export directory at 0x2000, little-endian: functions 0x1100, 0x1200, 0x1300; the names
// "Alpha" (ordinal 2) and "Beta" (ordinal 0). Array offsets count from the directory, function and
// name entries from the base.
struct PEDirectory {
  u32 names = 2;
  u32 name_array = 0x50;
  u16 alpha_ordinal = 2;
  bool unterminated_last_name = false;  // a third name, "Omega", runs to the image's end
};
constexpr u32 kImageSize = 0x10000;  // one 64 KiB page; .rdata runs to its end
std::vector<u8> PEExportSection(const PEDirectory& directory) {
  std::vector<u8> rdata(kImageSize - 0x2000, 0);
  PutLE32(rdata, 20, 3);
  PutLE32(rdata, 24, directory.names);
  PutLE32(rdata, 28, 0x40);
  PutLE32(rdata, 32, directory.name_array);
  PutLE32(rdata, 36, 0x60);
  for (u32 i = 0; i < 3; ++i) PutLE32(rdata, 0x40 + 4 * i, 0x1100 + 0x100 * i);
  PutLE32(rdata, 0x50, 0x2080);
  PutLE32(rdata, 0x54, 0x2088);
  PutLE16(rdata, 0x60, directory.alpha_ordinal);
  PutLE16(rdata, 0x62, 0);
  std::memcpy(rdata.data() + 0x80, "Alpha", 6);
  std::memcpy(rdata.data() + 0x88, "Beta", 5);
  if (directory.unterminated_last_name) {
    PutLE32(rdata, 0x58, kImageSize - 5);
    PutLE16(rdata, 0x64, 1);
    std::memcpy(rdata.data() + rdata.size() - 5, "Omega", 5);
  }
  return rdata;
}
host::XexBuilder WithPEDirectory(const PEDirectory& directory, u32 offset = 0x2000) {
  host::XexBuilder builder = WithExportSection(PEExportSection(directory));
  std::vector<u8> data(8, 0);
  StoreBE<u32>(data.data(), offset);
  StoreBE<u32>(data.data() + 4, 40);
  builder.extra_headers.push_back({0x00E10402, 0, data});
  return builder;
}

TEST_F(XEXModuleTest, OrdinalsAndNamesThroughThePEExportDirectory) {
  auto module = Load(WithPEDirectory({}));
  ASSERT_NE(module, nullptr);
  ASSERT_EQ(module->GetImageSize(), kImageSize);
  const struct {
    u16 ordinal;
    u32 address;
  } ordinals[] = {{0, kBase + 0x1100}, {1, kBase + 0x1200}, {2, kBase + 0x1300}, {3, 0}, {0xFFFF, 0}};
  for (const auto& row : ordinals) EXPECT_EQ(module->GetExportAddress(row.ordinal), row.address) << row.ordinal;
  const struct {
    std::string_view name;
    u32 address;
  } names[] = {{"Alpha", kBase + 0x1300}, {"Beta", kBase + 0x1100}, {"Alph", 0}, {"Alphab", 0},
               {"alpha", 0},             {"Gamma", 0},             {"", 0},     {std::string_view("Beta\0", 5), 0}};
  for (const auto& row : names) EXPECT_EQ(module->GetExportAddress(row.name), row.address) << row.name;
}

TEST_F(XEXModuleTest, AMalformedPEExportDirectoryReadsNothingOutsideTheImage) {
  const struct Case {
    std::string_view what;
    PEDirectory directory;
    u32 offset;
    std::string_view name;
    u32 address;
  } cases[] = {
      {"more names than the image holds, the first found", {.names = 0x40000000}, 0x2000, "Alpha", kBase + 0x1300},
      {"more names than the image holds, none matching", {.names = 0x40000000}, 0x2000, "Gamma", 0},
      {"name array past the image", {.name_array = 0x7FFFFFF0}, 0x2000, "Alpha", 0},
      {"name array wrapping in 32 bits", {.name_array = 0xFFFFFFF0}, 0x2000, "Alpha", 0},
      {"name ordinal past the function array", {.alpha_ordinal = 0xFFFF}, 0x2000, "Alpha", 0},
      {"unterminated name at the image's end", {.names = 3, .unterminated_last_name = true}, 0x2000, "Omega", 0},
      {"directory past the image", {}, kImageSize, "Alpha", 0},
      {"directory across the image's end", {}, kImageSize - 8, "Alpha", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto module = Load(WithPEDirectory(c.directory, c.offset));
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->GetExportAddress(c.name), c.address);
    module->Unload();
  }
}

TEST_F(XEXModuleTest, PageDescriptorsSetTheProtection) {
  // {1, 2}, {2, 3}, {0, 1} on 64 KiB pages: code, data, and one page left as allocated.
  host::XexBuilder builder;
  builder.sections.push_back({".text", 0x10000, std::vector<u8>(0x100, 0x60), 0, 0x60000000});
  builder.sections.push_back({".data", 0x50000, std::vector<u8>(0x100, 0), 0, 0xC0000000});
  builder.page_descriptors = {{1, 2}, {2, 3}, {0, 1}};
  ASSERT_EQ(builder.EffectivePageSize(), 0x10000u);
  for (const bool writable_code : {false, true}) {
    SCOPED_TRACE(writable_code);
    test::ScopedBoolSetting setting(GetRuntimeSettings().writable_code_segments, writable_code);
    const std::vector<u8> file = builder.Build();
    XEXModule module(&*dispatcher_, runtime_);
    ASSERT_TRUE(module.Load("title", "game:\\title.xex", file.data(), file.size()));
    ASSERT_EQ(module.GetImageSize(), 0x60000u);
    const u32 allocated = Protect(kBase + 0x50000);
    ASSERT_TRUE(module.LoadContinue());
    const u32 code = writable_code ? 3 : 1;
    const u32 expected[] = {code, code, 3, 3, 3, allocated};
    for (u32 page = 0; page < 6; ++page) {
      EXPECT_EQ(Protect(kBase + 0x10000 * page), expected[page]) << page;
      EXPECT_EQ(Protect(kBase + 0x10000 * page + 0xFFFF), expected[page]) << page;
    }
    module.Unload();
  }
}

TEST_F(XEXModuleTest, DescriptorsPastTheImageLeaveTheNextAllocationAlone) {
  // A one-page image whose descriptors go on for three pages more, over a writable neighbour.
  host::XexBuilder builder;
  builder.sections.push_back({".text", 0x1000, std::vector<u8>(0x100, 0x60), 0, 0x60000000});
  builder.page_descriptors = {{2, 1}, {1, 3}};
  BaseHeap& heap = *space_.LookupHeap(kBase);
  ASSERT_TRUE(heap.AllocFixed(kBase + 0x10000, 0x30000, 0x10000, 3, 3));
  auto module = Load(builder);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(Protect(kBase), 3u);
  for (u32 page = 1; page < 4; ++page) EXPECT_EQ(Protect(kBase + 0x10000 * page), 3u) << page;
  module->Unload();
  EXPECT_TRUE(heap.Release(kBase + 0x10000));
}

TEST_F(XEXModuleTest, ALoaderSizePastTheFileReadsOnlyWhatWasAllocated) {
  // The security information claims 1 MiB; the file fills one 64 KiB page. The export table and an
  // import record lie in the claimed range but past the allocation.
  host::XexBuilder builder = WithExportSection(std::vector<u8>(0x100, 0));
  builder.export_table_address = kBase + 0x80000;
  std::vector<u8> file = builder.Build();
  const u32 security = LoadBE<u32>(file.data() + 16);
  StoreBE<u32>(file.data() + security + 4, 0x100000);
  XEXModule module(&*dispatcher_, runtime_);
  ASSERT_TRUE(module.Load("title", "game:\\title.xex", file.data(), file.size()));
  ASSERT_TRUE(module.LoadContinue());
  EXPECT_EQ(module.GetImageSize(), 0x100000u);
  EXPECT_EQ(module.GetExportAddress(u16{1}), 0u);
  // Refused before its words were read: no count, so no bounds message either.
  EXPECT_FALSE(sink_.Contains("GetProcAddress(001): ordinal out of bounds"));
  EXPECT_EQ(module.GetExportAddress(std::string_view("Alpha")), 0u);
  module.Unload();
}

TEST_F(XEXModuleTest, ALoadRefusedOverAnotherImageLeavesItsRange) {
  const host::XexBuilder builder = WithExportSection(std::vector<u8>(0x100, 0x5A));
  auto first = Load(builder);
  ASSERT_NE(first, nullptr);
  const std::vector<u8> file = builder.Build();
  XEXModule second(&*dispatcher_, runtime_);
  EXPECT_FALSE(second.Load("other", "game:\\other.xex", file.data(), file.size()));
  EXPECT_TRUE(second.Unload());
  // The first image keeps its memory and bytes; only its own unload gives the range back.
  HeapAllocation info{};
  ASSERT_TRUE(space_.LookupHeap(kBase)->QueryRegionInfo(kBase, &info));
  EXPECT_EQ(info.state, 3u);
  EXPECT_EQ(space_.GetVirtualMembase()[kBase + 0x2000], 0x5A);
  first->Unload();
  ASSERT_TRUE(space_.LookupHeap(kBase)->QueryRegionInfo(kBase, &info));
  EXPECT_EQ(info.state, 0u);
}

TEST_F(XEXModuleTest, AFailedDecodeLogsTheErrorText) {
  host::XexBuilder builder = WithExportSection(std::vector<u8>(0x100, 0));
  builder.encryption = 1;
  const std::vector<u8> file = builder.Build();
  XEXModule module(&*dispatcher_, runtime_);
  EXPECT_FALSE(module.Load("title", "game:\\title.xex", file.data(), file.size()));
  EXPECT_TRUE(sink_.Contains("XEX load failed, tried both encryption keys, unsupported XEX image: encrypted image data (code 6)"));
  EXPECT_TRUE(module.Unload());
}

}  // namespace
}  // namespace kiv::kernel
