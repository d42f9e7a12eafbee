// The shim heap's blocks: a seeded model run against a map of live blocks, the boundary cases, growth,
// refusals, and frees of what is no block; then the four exports on a title's heap.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "base/capture_sink.h"
#include "kernel/exports/title_shims.h"
#include "kernel/memory/address_space.h"
#include "kernel/shims/shim_heap.h"
#include "support/call_export.h"
#include "support/test_title.h"

namespace kiv::test {
namespace {

using kernel::ShimHeap;

// The heap is checked against a map of the blocks that should be live, each filled with a known
// byte. A block's size and sampled bytes are verified just before it is freed or resized, so
// damage done by any step in between shows up there. Sizes are remembered as requested, including
// 0.
TEST(ShimHeapBlocks, ModelRunKeepsBlocksApartSizedAndFilled) {
  ShimHeap heap;
  ASSERT_TRUE(heap.Initialize(0, &TestAddressSpace()));
  u8* membase = TestAddressSpace().GetVirtualMembase();
  struct Live {
    u32 size;
    u8 fill;
  };
  // The map is ordered by address so that the neighbours of a new block can be found for the
  // overlap checks.
  std::map<u32, Live> live;
  std::vector<u32> picks;  // the live blocks again, to pick one at random in constant time
  std::mt19937 random(8120);
  auto pick_size = [&]() -> u32 {
    // Of the sizes, 85 % lie below 512 bytes, 14 % below 64 KiB and 1 % below 8 MiB, so small
    // blocks dominate while large ones still force growth.
    const u32 kind = random() % 100;
    if (kind < 85) return random() % 512;
    if (kind < 99) return random() % 65536;
    return random() % (8u << 20);
  };
  auto check_block = [&](u32 address, const Live& block) {
    // A request for 0 bytes is a block of size 1 to the heap.
    ASSERT_EQ(heap.BlockSize(address), block.size == 0 ? 1u : block.size);
    const u8* data = membase + address;
    // Only the first 64 bytes and the last one are read, which keeps 100000 steps fast and still
    // covers both edges, where a neighbour would do damage.
    for (u32 i = 0; i < std::min<u32>(block.size, 64); ++i) ASSERT_EQ(data[i], block.fill) << address;
    if (block.size > 0) {
      ASSERT_EQ(data[block.size - 1], block.fill);
    }
  };
  // Half the steps allocate until this many blocks live; then those steps free instead.
  constexpr size_t kMostLive = 2000;
  for (int step = 0; step < 100000; ++step) {
    const u32 op = random() % 10;
    // Values 0 to 4 allocate below the cap and free at it, 5 to 7 free, and 8 and 9 resize. With
    // no live block, every value allocates, since there is nothing to pick.
    if ((op < 5 && live.size() < kMostLive) || live.empty()) {
      const u32 size = pick_size();
      const bool zero = random() % 2;
      const u32 address = heap.Allocate(size, zero);
      ASSERT_NE(address, 0u);
      ASSERT_EQ(address % 16, 0u);
      if (zero) {
        for (u32 i = 0; i < std::min<u32>(size, 256); ++i) ASSERT_EQ(membase[address + i], 0);
      }
      auto next = live.lower_bound(address);
      if (next != live.end()) {
        // Room for 16 bytes must remain between the end of a block and the next block's data. A
        // 32-byte block at 0x1000 allows the next one at 0x1030 or above. The sum is widened to 64
        // bits so that it can't wrap.
        ASSERT_LE(u64{address} + std::max(size, 1u) + 16, next->first);
      }
      if (next != live.begin()) {
        auto prev = std::prev(next);
        ASSERT_LE(u64{prev->first} + std::max(prev->second.size, 1u), address - 16);
      }
      const u8 fill = static_cast<u8>(random());
      std::memset(membase + address, fill, size);
      live[address] = {size, fill};
      picks.push_back(address);
    } else {
      const size_t pick = random() % picks.size();
      auto it = live.find(picks[pick]);
      // The last entry fills the gap, so removal takes constant time. The order of picks doesn't
      // matter.
      picks[pick] = picks.back();
      picks.pop_back();
      // A fatal assertion inside the lambda only leaves the lambda; this wrapper makes it end the
      // test.
      ASSERT_NO_FATAL_FAILURE(check_block(it->first, it->second));
      if (op < 8) {
        heap.Free(it->first);
        live.erase(it);
      } else {
        const u32 size = pick_size();
        const bool zero = random() % 2;
        // A copy is needed, because the map entry is erased before the old size and fill are last
        // used. Erasing first also matters when the block stays at the same address.
        const Live old = it->second;
        const u32 moved = heap.Reallocate(it->first, size, zero);
        ASSERT_NE(moved, 0u);
        live.erase(it);
        // An old size of 0 counts as the one byte the heap gave it. That byte has no known fill,
        // so the loop below stops at the requested old size and checks nothing in this case.
        const u32 kept = std::min(size, std::max(old.size, 1u));
        for (u32 i = 0; i < std::min<u32>(kept, old.size); i += 97) ASSERT_EQ(membase[moved + i], old.fill);
        if (zero && size > old.size) {
          // Only the part beyond the old block must be zero. Growing from 100 to 1000 checks bytes
          // 100 to 355; growing from 0 starts at byte 1, because byte 0 belonged to the old block.
          for (u32 i = std::max(old.size, 1u); i < std::min<u32>(size, old.size + 256); ++i) ASSERT_EQ(membase[moved + i], 0);
        }
        const u8 fill = static_cast<u8>(random());
        std::memset(membase + moved, fill, size);
        live[moved] = {size, fill};
        picks.push_back(moved);
      }
    }
  }
  for (auto& [address, block] : live) heap.Free(address);
  heap.Reset();
}

TEST(ShimHeapBlocks, BoundariesGrowthAndWhatIsNoBlock) {
  ShimHeap heap;
  ASSERT_TRUE(heap.Initialize(0, &TestAddressSpace()));
  u8* membase = TestAddressSpace().GetVirtualMembase();
  log::CaptureSink sink;
  const u32 one = heap.Allocate(0, true);
  ASSERT_NE(one, 0u);
  EXPECT_EQ(heap.BlockSize(one), 1u);
  EXPECT_EQ(heap.BlockSize(0), 0xFFFFFFFFu);
  EXPECT_EQ(heap.BlockSize(0x1000), 0xFFFFFFFFu);
  // The first segment's start gives an address that lies inside the heap and yet is no block.
  const u32 base = heap.GetSegmentRanges()[0].first;
  EXPECT_EQ(heap.BlockSize(base + 8), 0xFFFFFFFFu);
  EXPECT_EQ(heap.BlockSize(one + 16), 0xFFFFFFFFu);  // an interior pointer

  heap.Free(0);
  heap.Free(0x1000);
  EXPECT_TRUE(sink.Contains("kivshim_RtlFreeHeap: skipping OOB ptr 0x00001000"));

  // A scribbled header neither lets a resize copy past its block nor breaks the pool.
  const u32 small = heap.Allocate(32, false);
  std::memset(membase + small, 0x5A, 32);
  // The block's header sits in the 16 bytes before its data. A huge value there must not be taken
  // for the length to copy when the block is resized.
  StoreBE<u64>(membase + small - 16, 0x7FFFFFFF);
  const u32 grown = heap.Reallocate(small, 0x20000, true);
  ASSERT_NE(grown, 0u);
  EXPECT_EQ(membase[grown], 0x5A);
  EXPECT_EQ(heap.BlockSize(grown), 0x20000u);

  // A second free of a block and a free of an interior pointer leave the pool intact.
  heap.Free(grown);
  heap.Free(grown);
  heap.Free(one + 16);
  // Resizing an address outside the heap allocates a new block and logs it, while address 0 below
  // simply allocates.
  EXPECT_EQ(heap.Reallocate(0x1000, 64, false) != 0, true);
  EXPECT_TRUE(sink.Contains("kivshim_RtlReAllocateHeap: OOB ptr 0x00001000, treating as new alloc(64)"));
  const u32 zeroed = heap.Reallocate(0, 48, true);
  EXPECT_EQ(membase[zeroed + 47], 0);
  // Resizing to 0 doesn't free: the block stays where it is with size 1.
  EXPECT_EQ(heap.Reallocate(zeroed, 0, false), zeroed);
  EXPECT_EQ(heap.BlockSize(zeroed), 1u);

  // Adding a 16-byte header to 0xFFFFFFF0 gives 0x100000000, which no longer fits in 32 bits. The
  // request must fail and not wrap to a tiny block.
  EXPECT_EQ(heap.Allocate(0xFFFFFFF0, false), 0u);
  EXPECT_EQ(heap.Reallocate(zeroed, 0xFFFFFFFF, false), 0u);
  // A failed resize leaves the old block valid and its size unchanged.
  EXPECT_EQ(heap.BlockSize(zeroed), 1u);

  // More than the first segment holds: one more segment of 64 MiB.
  ASSERT_EQ(heap.GetSegmentCount(), 1u);
  // These 5 MiB don't fit in the first segment. The second value of a segment's range is its size,
  // 0x4000000 for 64 MiB.
  const u32 big = heap.Allocate(0x500000, false);
  ASSERT_NE(big, 0u);
  ASSERT_EQ(heap.GetSegmentCount(), 2u);
  EXPECT_EQ(heap.GetSegmentRanges()[1].second, 0x4000000u);

  heap.Reset();
  EXPECT_EQ(heap.BlockSize(big), 0xFFFFFFFFu);
}

TEST(ShimHeapBlocks, WithoutAnAddressSpaceEveryAllocationFails) {
  // Initialize is left out on purpose, so the request fails with 0 and the failure line reports
  // zero counters.
  ShimHeap heap;
  log::CaptureSink sink;
  EXPECT_EQ(heap.Allocate(16, false), 0u);
  EXPECT_TRUE(sink.Contains("shim_heap: kernel memory is null during segment allocation"));
  EXPECT_TRUE(sink.Contains("kivshim_RtlAllocateHeap: Allocate(16) failed (segments=0, capacity=0MB, allocated=0MB, "
                            "free=0MB, oom_count=0, invariants_ok=true)"));
}

TEST(ShimHeapBlocks, TheExportsServeTheTitlesHeap) {
  TestTitle title;
  // The title's heap needs its address space before Run, and it is reset below while the title
  // still exists.
  ASSERT_TRUE(title.state().GetShimHeap().Initialize(0, &title.space()));
  title.Run([&](CallExport& call) {
    // The size is the third argument. The first one, 0xDEAD here and 0 later, doesn't choose the
    // heap: the same blocks are found either way.
    const u32 block = static_cast<u32>(call(&kivshim_RtlAllocateHeap, {0xDEAD, 0x8, 100}));
    ASSERT_NE(block, 0u);
    EXPECT_EQ(call(&kivshim_RtlSizeHeap, {0, 0, block}), 100u);
    const u32 moved = static_cast<u32>(call(&kivshim_RtlReAllocateHeap, {0, 0x8, block, 0x10000}));
    ASSERT_NE(moved, 0u);
    // With flag 0x8 the grown part is zeroed up to its last byte.
    EXPECT_EQ(title.membase()[moved + 0xFFFF], 0);
    EXPECT_EQ(call(&kivshim_RtlFreeHeap, {0, 0, moved}), 1u);
    // The free export reports 1 even for an address that is no block, so its result can't be used
    // to detect a bad pointer.
    EXPECT_EQ(call(&kivshim_RtlFreeHeap, {0, 0, 0x1000}), 1u);
    EXPECT_EQ(call(&kivshim_RtlSizeHeap, {0, 0, 0x1000}), 0xFFFFFFFFu);
    EXPECT_EQ(call(&kivshim_RtlAllocateHeap, {0, 0, 0xFFFFFFF0}), 0u);
  });
  title.state().GetShimHeap().Reset();
}

}  // namespace
}  // namespace kiv::test
