// The workspace's host-side block map: best fit, splitting and coalescing, against a plain model.
#include "kernel/memory/workspace_block_map.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace kiv::kernel {
namespace {

using Blocks = std::map<u32, u32>;

// Drives the map that hands out offsets in 16-byte units and checks it against hand-worked layouts
// and a simple model. The map deals in offsets alone, so no guest memory is needed. Allocate
// returns the offset of the best-fitting free block or nothing, and Free takes that offset back
// and merges the block with free neighbours. Sizes round up to 16 while the capacity rounds down,
// as 0x60008 becomes 0x60000.
TEST(WorkspaceBlockMap, StartsAsOneFreeBlockOfTheCapacity) {
  WorkspaceBlockMap map(0x60008);
  EXPECT_EQ(map.capacity(), 0x60000u);
  EXPECT_EQ(map.free_blocks(), (Blocks{{0, 0x60000}}));
  EXPECT_EQ(map.Allocate(1), 0u);
  EXPECT_EQ(map.Allocate(1), 0x10u);
  EXPECT_EQ(map.Allocate(17), 0x20u);
  EXPECT_EQ(map.allocated(), 0x40u);
  EXPECT_EQ(map.live_blocks(), (Blocks{{0, 0x10}, {0x10, 0x10}, {0x20, 0x20}}));
}

TEST(WorkspaceBlockMap, BestFitTakesTheSmallestSufficientBlockThenTheLowestOffset) {
  // Free blocks of 48 bytes at 0x100 and 32 bytes at 0x200, everything else in use.
  WorkspaceBlockMap map(0x300);
  std::vector<u32> offsets;
  for (u32 offset = 0; offset < 0x300; offset += 16) offsets.push_back(*map.Allocate(16));
  // Adjacent releases merge: three 16-byte blocks from 0x100 form 0x30 bytes and two from 0x200
  // form 0x20.
  for (u32 offset : {0x100u, 0x110u, 0x120u, 0x200u, 0x210u}) ASSERT_TRUE(map.Free(offset));
  ASSERT_EQ(map.free_blocks(), (Blocks{{0x100, 0x30}, {0x200, 0x20}}));

  struct Case {
    u32 size;
    std::optional<u32> offset;
  } cases[] = {{20, 0x200}, {40, 0x100}, {1, std::nullopt}};
  // The cases share one map, so their order matters. 20 rounds up to 32 and takes 0x200 exactly,
  // though 0x100 comes first; 40 rounds to 48 and takes 0x100; then nothing is left even for 1.
  for (const Case& c : cases) EXPECT_EQ(map.Allocate(c.size), c.offset) << c.size;

  // Equal sizes: the lower offset wins.
  WorkspaceBlockMap ties(0x100);
  for (int i = 0; i < 16; ++i) ties.Allocate(16);
  // 0xC0 is released first, so picking the oldest free block would give the wrong answer.
  ASSERT_TRUE(ties.Free(0xC0));
  ASSERT_TRUE(ties.Free(0x40));
  EXPECT_EQ(ties.Allocate(16), 0x40u);
}

TEST(WorkspaceBlockMap, ReleasedBlocksMergeWithBothNeighbours) {
  struct Case {
    const char* order;
    u32 first, second, third;
  } cases[] = {
      {"middle, first, last", 1, 0, 2},
      {"first, last, middle", 0, 2, 1},
      {"last, middle, first", 2, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.order);
    WorkspaceBlockMap map(0x100);
    // The sizes add up to 0x100 and fill the map. The last block stays live, so the merged result
    // must be exactly 0x20 + 0x30 + 0x40 = 0x90.
    const u32 blocks[] = {*map.Allocate(0x20), *map.Allocate(0x30), *map.Allocate(0x40), *map.Allocate(0x70)};
    for (u32 i : {c.first, c.second, c.third}) ASSERT_TRUE(map.Free(blocks[i]));
    EXPECT_EQ(map.free_blocks(), (Blocks{{0, 0x90}}));
    EXPECT_EQ(map.allocated(), 0x70u);
    EXPECT_EQ(map.Allocate(0x90), 0u);
  }
}

TEST(WorkspaceBlockMap, RefusesWhatItCannotServeOrDoesNotOwn) {
  WorkspaceBlockMap map(0x100);
  EXPECT_EQ(map.Allocate(0x101), std::nullopt);
  // Adding 15 in 32 bits would wrap to 14 and round down to 0, turning a huge request into an
  // empty one.
  EXPECT_EQ(map.Allocate(0xFFFFFFFF), std::nullopt);  // no overflow in the rounding
  const u32 a = *map.Allocate(0x40);
  EXPECT_FALSE(map.Free(a + 8));  // inside a live block
  EXPECT_FALSE(map.Free(0x80));   // a free block
  EXPECT_EQ(map.allocated(), 0x40u);
  EXPECT_TRUE(map.Free(a));
  EXPECT_FALSE(map.Free(a));
  EXPECT_EQ(map.Allocate(0x100), 0u);
}

// A plain model: a byte per 16-byte granule and an O(n) best-fit scan.
TEST(WorkspaceBlockMap, MatchesALinearBestFitModel) {
  constexpr u32 kCapacity = 0x4000;
  WorkspaceBlockMap map(kCapacity);
  std::vector<bool> used(kCapacity / 16);
  std::map<u32, u32> live;
  std::mt19937 rng(11);
  auto model_allocate = [&](u32 size) -> std::optional<u32> {
    const u32 granules = (size + 15) / 16;
    std::optional<u32> best;
    u32 best_len = ~0u;
    for (u32 i = 0; i < used.size();) {
      if (used[i]) {
        ++i;
        continue;
      }
      u32 j = i;
      while (j < used.size() && !used[j]) ++j;
      // The strict comparison keeps the first of equally long runs, which gives the lowest offset
      // on a tie, as the map does.
      if (j - i >= granules && j - i < best_len) best = i, best_len = j - i;
      i = j;
    }
    if (!best) return std::nullopt;
    for (u32 g = 0; g < granules; ++g) used[*best + g] = true;
    return *best * 16;
  };
  for (int step = 0; step < 3000; ++step) {
    if (live.empty() || rng() % 5 < 3) {
      const u32 size = 1 + rng() % 0x200;
      const auto expected = model_allocate(size);
      const auto got = map.Allocate(size);
      // Refusals are compared too: both sides are then empty, and empty optionals are equal.
      ASSERT_EQ(got, expected) << "step " << step;
      // Stores the rounded size, since that is what allocated() sums and what the model must clear
      // on release.
      if (got) live[*got] = (size + 15) & ~15u;
    } else {
      auto it = std::next(live.begin(), static_cast<long>(rng() % live.size()));
      ASSERT_TRUE(map.Free(it->first));
      for (u32 g = 0; g < it->second / 16; ++g) used[it->first / 16 + g] = false;
      live.erase(it);
    }
    u32 total = 0;
    for (auto& [offset, size] : live) total += size;
    ASSERT_EQ(map.allocated(), total);
  }
  // No two free blocks touch: every release merged.
  u32 last_end = ~0u;
  // The map is ordered by offset, so comparing each block with the end of the one before is
  // enough. The starting value ~0u matches no offset.
  for (auto& [offset, size] : map.free_blocks()) {
    EXPECT_NE(offset, last_end);
    last_end = offset + size;
  }
}

}  // namespace
}  // namespace kiv::kernel
