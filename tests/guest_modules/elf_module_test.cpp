// ELF executables placed in a real guest address space: segments at their addresses with their bytes,
// zero-filled tails, the cross-built title, and a segment left without memory.
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/capture_sink.h"
#include "base/endian.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/base_heap.h"
#include "kernel/memory/heap_types.h"
#include "kernel/modules/elf_image.h"
#include "kernel/modules/elf_module.h"
#include "kernel/modules/function_dispatcher.h"
#include "kernel/modules/symbol_map.h"

namespace kiv::kernel {
namespace {

struct Segment {
  u32 offset, address, file_size, memory_size, alignment;
};

std::vector<u8> MakeElf(const std::vector<Segment>& segments, size_t file_size) {
  std::vector<u8> f(file_size, 0);
  u8* p = f.data();
  std::memcpy(p, "\x7F" "ELF", 4);
  p[4] = 1;
  p[5] = 2;
  StoreBE<u16>(p + 16, 2);
  StoreBE<u16>(p + 18, 20);
  StoreBE<u32>(p + 24, 0x82000100);
  StoreBE<u32>(p + 28, 52);
  StoreBE<u16>(p + 40, 52);
  StoreBE<u16>(p + 42, 32);
  StoreBE<u16>(p + 44, static_cast<u16>(segments.size()));
  for (size_t i = 0; i < segments.size(); ++i) {
    u8* ph = p + 52 + 32 * i;
    StoreBE<u32>(ph, 1);
    StoreBE<u32>(ph + 4, segments[i].offset);
    StoreBE<u32>(ph + 8, segments[i].address);
    StoreBE<u32>(ph + 16, segments[i].file_size);
    StoreBE<u32>(ph + 20, segments[i].memory_size);
    StoreBE<u32>(ph + 28, segments[i].alignment);
  }
  // Recognisable file bytes after the headers.
  for (size_t i = 0x100; i < f.size(); ++i) f[i] = static_cast<u8>(i * 7 + 1);
  return f;
}

class ElfModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(space_.Initialize());
    dispatcher_ = std::make_unique<FunctionDispatcher>(&space_);
  }
  const u8* Host(u32 address) const { return space_.GetVirtualMembase() + address; }

  log::CaptureSink sink_;
  GuestAddressSpace space_;
  std::unique_ptr<FunctionDispatcher> dispatcher_;
};

TEST_F(ElfModuleTest, SegmentsLandWithZeroedTails) {
  // The second segment's page was committed and dirtied before (as a segment sharing it would):
  // it is copied and its tail zeroed.
  ASSERT_TRUE(space_.LookupHeap(0x82010000)->AllocFixed(0x82010000, 0x10000, 0x10000, kAllocReserve | kAllocCommit,
                                                        kProtectRead | kProtectWrite));
  std::memset(space_.GetVirtualMembase() + 0x82010000, 0xEE, 0x1000);
  const auto file = MakeElf({{0x1000, 0x82000000, 0x1000, 0x1000, 0x10000}, {0x2000, 0x82010000, 0x200, 0x800, 0x10000}},
                            0x3000);
  ELFModule module(dispatcher_.get());
  EXPECT_FALSE(module.IsExecutable());
  ASSERT_TRUE(module.Load("title", "game:\\title.elf", file.data(), file.size()));
  EXPECT_TRUE(module.IsLoaded());
  EXPECT_TRUE(module.IsExecutable());
  EXPECT_EQ(module.GetName(), "title");
  EXPECT_EQ(module.GetPath(), "game:\\title.elf");
  EXPECT_EQ(module.GetBaseAddress(), 0x82000000u);
  EXPECT_EQ(module.GetImageSize(), 0x10800u);
  EXPECT_EQ(module.GetEntryPoint(), 0x82000100u);
  EXPECT_EQ(std::memcmp(Host(0x82000000), file.data() + 0x1000, 0x1000), 0);
  EXPECT_EQ(std::memcmp(Host(0x82010000), file.data() + 0x2000, 0x200), 0);
  for (u32 i = 0x200; i < 0x800; ++i) ASSERT_EQ(Host(0x82010000)[i], 0) << i;
  EXPECT_EQ(Host(0x82010800)[0], 0xEE);  // past the segment nothing changes
  EXPECT_TRUE(module.GetBinarySections().empty());
  EXPECT_TRUE(module.Unload());
  EXPECT_FALSE(module.IsLoaded());
}

TEST_F(ElfModuleTest, SegmentWithoutMemoryFailsTheLoad) {
  // A segment running from the 64 KiB heap into the next one cannot be allocated, and there is no
  // memory to copy into.
  const auto file = MakeElf({{0x1000, 0x8FFFF000, 0x100, 0x2000, 0x1000}}, 0x2000);
  ELFModule module(dispatcher_.get());
  EXPECT_FALSE(module.Load("t", "t", file.data(), file.size()));
  EXPECT_FALSE(module.IsLoaded());
  EXPECT_TRUE(sink_.Contains("ELF: Could not allocate memory!"));
  EXPECT_TRUE(sink_.Contains("ELF: Segment memory at 0x8FFFF000 is not committed and writable"));
}

TEST_F(ElfModuleTest, OverlappingReservationsBecomeOneRegionThatReleasesWhole) {
  // The second segment sits on the first's page with a 128 KiB alignment, so its reservation covers
  // the first's and one page more: one region of two pages, every page of it given back by one release.
  const auto file = MakeElf({{0x1000, 0x82000000, 0x40, 0xF9, 0x10000}, {0x1000, 0x82000000, 0, 0, 0x20000}}, 0x2000);
  ELFModule module(dispatcher_.get());
  ASSERT_TRUE(module.Load("t", "t", file.data(), file.size()));
  EXPECT_FALSE(sink_.Contains("ELF: Could not allocate memory!"));
  BaseHeap& heap = *space_.LookupHeap(0x82000000);
  HeapAllocation info{};
  ASSERT_TRUE(heap.QueryRegionInfo(0x82010000, &info));
  EXPECT_EQ(info.allocation_base, 0x82000000u);
  EXPECT_EQ(info.allocation_size, 0x20000u);
  const u32 unreserved = heap.GetUnreservedPageCount();
  ASSERT_TRUE(heap.Release(0x82000000));
  EXPECT_EQ(heap.GetUnreservedPageCount(), unreserved + 2);
}

TEST_F(ElfModuleTest, RejectionsAreLoggedAndNonElfDataIsNot) {
  ELFModule module(dispatcher_.get());
  auto file = MakeElf({{0x1000, 0x82000000, 0x100, 0x100, 0x3000}}, 0x2000);
  EXPECT_FALSE(module.Load("t", "t", file.data(), file.size()));
  EXPECT_TRUE(sink_.Contains("ELF: A segment alignment is not a power of 2!"));
  const std::string text = "not an executable at all, long enough to be one though......";
  ELFModule other(dispatcher_.get());
  const size_t before = sink_.Messages().size();
  EXPECT_FALSE(other.Load("t", "t", text.data(), text.size()));
  EXPECT_EQ(sink_.Messages().size(), before);
  EXPECT_EQ(other.GetName(), "t");
}

#ifdef KIV_PPC_TITLE
TEST_F(ElfModuleTest, CrossBuiltTitleLoads) {
  std::ifstream in(KIV_PPC_TITLE, std::ios::binary);
  const std::vector<u8> file((std::istreambuf_iterator<char>(in)), {});
  auto layout = ParseElfImage(file);
  ASSERT_TRUE(layout.has_value());
  ELFModule module(dispatcher_.get());
  ASSERT_TRUE(module.Load("ppc_title", "game:\\ppc_title.elf", file.data(), file.size()));
  EXPECT_EQ(module.GetBaseAddress(), 0x82000000u);
  EXPECT_EQ(module.GetImageSize(), layout->image_size);
  for (const ElfSegment& s : layout->segments) {
    EXPECT_EQ(std::memcmp(Host(s.address), file.data() + s.offset, s.file_size), 0) << std::hex << s.address;
    for (u32 i = s.file_size; i < s.memory_size; ++i) ASSERT_EQ(Host(s.address)[i], 0);
  }
  auto symbols = ParseNmMap(std::string(KIV_PPC_TITLE) + ".map", {0, true, {}});
  ASSERT_TRUE(symbols.has_value());
  for (const BinarySymbol& s : *symbols) {
    if (s.name == "_start") {
      EXPECT_EQ(module.GetEntryPoint(), s.address);
    }
  }
  // The initialised table reads big-endian 1, 2, 3, 4 at its address.
  auto data = ParseNmMap(std::string(KIV_PPC_TITLE) + ".map", {0, false, "table"});
  ASSERT_TRUE(data.has_value());
  for (u32 i = 0; i < 4; ++i) EXPECT_EQ(LoadBE<u32>(Host((*data)[0].address + 4 * i)), i + 1);
}
#endif

}  // namespace
}  // namespace kiv::kernel
