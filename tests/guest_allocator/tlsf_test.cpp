// The TLSF pool on host memory: layout and size classes, split and merge, and what a scribbled pool
// does.
#include "base/memory/tlsf.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace kiv::memory::tlsf {
namespace {

struct FreeDeleter {
  void operator()(u8* p) const { std::free(p); }
};

class TlsfTest : public testing::Test {
 protected:
  static constexpr u64 kBytes = 0x10000;
  void SetUp() override {
    memory_.reset(static_cast<u8*>(std::aligned_alloc(4096, kBytes)));
    std::memset(memory_.get(), 0xA5, kBytes);  // pool memory starts as garbage
    ASSERT_TRUE(Pool::Create(memory_.get(), kBytes, &pool_));
  }
  u64 OffsetOf(const void* p) const { return static_cast<u64>(static_cast<const u8*>(p) - memory_.get()); }
  u64 Word(u64 offset) const {
    u64 v;
    std::memcpy(&v, memory_.get() + offset, 8);
    return v;
  }
  void SetWord(u64 offset, u64 value) { std::memcpy(memory_.get() + offset, &value, 8); }

  std::unique_ptr<u8, FreeDeleter> memory_;
  Pool pool_;
};

TEST(TlsfMapping, SizeClassesOfThe64BitConfiguration) {
  struct Case {
    u64 size;
    u32 fl, sl;
  } cases[] = {
      {0x18, 0, 3},     {0xF8, 0, 31},     {0x100, 1, 0},       {0x108, 1, 1},
      {0x1F8, 1, 31},   {0x200, 2, 0},     {0x1000, 5, 0},      {0x1100, 5, 2},
      {0xFFFFFFF8, 24, 31},
  };
  for (const Case& c : cases) {
    u32 fl = 99, sl = 99;
    MappingInsert(c.size, &fl, &sl);
    EXPECT_EQ(fl, c.fl) << std::hex << c.size;
    EXPECT_EQ(sl, c.sl) << std::hex << c.size;
  }
}

TEST_F(TlsfTest, BlocksFollowTheControlStructureAtTheSizesTlsfGives) {
  // The first block's user area starts right after the control structure and the first header.
  void* a = pool_.Allocate(16, 1);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(OffsetOf(a), kControlSize + 8);
  EXPECT_EQ(pool_.BlockSize(a), kBlockSizeMin);
  void* b = pool_.Allocate(16, 24);
  EXPECT_EQ(OffsetOf(b), OffsetOf(a) + kBlockSizeMin + 8);
  EXPECT_EQ(pool_.BlockSize(b), 24u);
  // A 32-byte block leaves the next user area 8 bytes off the 16-byte grid. The next block then
  // needs a leading gap that can hold a free block (32 bytes at least): its user area moves from
  // c + 40 past c + 48 to c + 80, and the 40-byte gap stays free.
  void* c = pool_.Allocate(16, 32);
  EXPECT_EQ(pool_.BlockSize(c), 32u);
  void* d = pool_.Allocate(16, 8);
  EXPECT_EQ(OffsetOf(d), OffsetOf(c) + 80);
  EXPECT_EQ(pool_.Allocate(8, 24), static_cast<u8*>(c) + 40);  // 8-aligned requests fit the gap
  EXPECT_EQ(pool_.Check(), 0);
  // Links are offsets from the start of the memory: the null block (offset 0) links to itself, and
  // its back link names the last block inserted by offset, not by address.
  EXPECT_EQ(Word(16), 0u);
  EXPECT_LT(Word(24), kBytes);
}

TEST_F(TlsfTest, FreedNeighboursMergeBackIntoOneBlock) {
  const u64 whole = kBytes - kControlSize - kPoolOverhead;
  void* blocks[3];
  for (auto& b : blocks) b = pool_.Allocate(16, 100);
  // Middle, first, last: each free merges with the free neighbours.
  ASSERT_TRUE(pool_.Free(blocks[1]));
  ASSERT_TRUE(pool_.Free(blocks[0]));
  ASSERT_TRUE(pool_.Free(blocks[2]));
  EXPECT_EQ(pool_.Check(), 0);
  // One free block again: the first header's size word holds the whole pool and the free bit.
  EXPECT_EQ(Word(kControlSize), whole | 1);
  // Good fit rounds a request up to the next size class, so the largest request the one block
  // serves is the top of the class below its size.
  void* most = pool_.Allocate(8, 0xE000);
  ASSERT_NE(most, nullptr);
  EXPECT_EQ(OffsetOf(most), kControlSize + 8);
}

TEST_F(TlsfTest, RequestsTheAllocatorCannotServeGiveNull) {
  EXPECT_EQ(pool_.Allocate(16, 0), nullptr);
  EXPECT_EQ(pool_.Allocate(16, 0xFFFFFFFF), nullptr);
  EXPECT_EQ(pool_.Allocate(16, u64{1} << 40), nullptr);
  EXPECT_EQ(pool_.Allocate(16, kBytes), nullptr);
  EXPECT_FALSE(pool_.corrupted());
  EXPECT_EQ(pool_.Check(), 0);
}

TEST(TlsfCreate, RefusesMemoryThatCannotHoldAPool) {
  alignas(16) static u8 memory[0x2000];
  Pool pool;
  EXPECT_FALSE(Pool::Create(memory, kControlSize + kPoolOverhead + kBlockSizeMin - 1, &pool));
  EXPECT_FALSE(Pool::Create(memory + 4, 0x1FF0, &pool));
  EXPECT_FALSE(Pool::Create(nullptr, 0x2000, &pool));
  EXPECT_TRUE(Pool::Create(memory, kControlSize + kPoolOverhead + kBlockSizeMin, &pool));
  EXPECT_NE(pool.Allocate(8, kBlockSizeMin), nullptr);
}

TEST_F(TlsfTest, TheCheckedAndUncheckedPoolsHandOutTheSameBlocks) {
  std::unique_ptr<u8, FreeDeleter> other(static_cast<u8*>(std::aligned_alloc(4096, kBytes)));
  UncheckedPool unchecked;
  ASSERT_TRUE(UncheckedPool::Create(other.get(), kBytes, &unchecked));
  std::mt19937 rng(7);
  std::vector<std::pair<void*, void*>> live;
  for (int step = 0; step < 2000; ++step) {
    if (live.empty() || rng() % 3) {
      const u64 size = 1 + rng() % 600;
      void* a = pool_.Allocate(16, size);
      void* b = unchecked.Allocate(16, size);
      ASSERT_EQ(a == nullptr, b == nullptr);
      if (!a) continue;
      ASSERT_EQ(OffsetOf(a), static_cast<u64>(static_cast<u8*>(b) - other.get()));
      live.emplace_back(a, b);
    } else {
      const size_t i = rng() % live.size();
      ASSERT_TRUE(pool_.Free(live[i].first));
      ASSERT_TRUE(unchecked.Free(live[i].second));
      live[i] = live.back();
      live.pop_back();
    }
  }
  EXPECT_EQ(pool_.Check(), 0);
  EXPECT_EQ(unchecked.Check(), 0);
}

// A title that writes over pool metadata: the checked pool notices and refuses, and never follows
// the written value out of its memory.
TEST_F(TlsfTest, ScribbledFreeListLinkIsDetectedNotFollowed) {
  void* a = pool_.Allocate(16, 64);
  void* b = pool_.Allocate(16, 64);
  pool_.Allocate(16, 64);  // keeps b from merging with the big free block
  ASSERT_TRUE(pool_.Free(b));
  ASSERT_TRUE(pool_.Free(a));  // a and b merge into one free block: a's header
  // The free block's next-free link sits in the first word of its user area. Point it at host
  // memory far outside the pool.
  SetWord(OffsetOf(a), 0x00007FFF12345678);
  EXPECT_NE(pool_.Check(), 0);
  EXPECT_EQ(pool_.Allocate(16, 64), nullptr);
  EXPECT_TRUE(pool_.corrupted());
  EXPECT_EQ(pool_.Allocate(16, 8), nullptr);  // a corrupted pool serves nothing more
}

TEST_F(TlsfTest, ScribbledSizeOrFlagsAreDetected) {
  struct Case {
    const char* name;
    u64 size_word;
  } cases[] = {
      {"size past the end of the pool", 0x7FFFFFF1},
      {"free block marked used", 0x800},
      {"size below the minimum", 0x11},
      // Found by tests/fuzz/tlsf_fuzz: the split of such a block put the next header off its
      // alignment.
      {"size not a multiple of eight", 0x6F5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    void* a = pool_.Allocate(16, 0x800);
    pool_.Allocate(16, 0x100);  // keeps a from merging with the big free block
    ASSERT_TRUE(pool_.Free(a));
    ASSERT_EQ(pool_.BlockSize(pool_.Allocate(16, 0x100)), 0x100u);  // served from a's block
    void* rest = memory_.get() + OffsetOf(a) + 0x100 + 8;              // the free remainder
    SetWord(OffsetOf(rest) - 8, c.size_word);
    EXPECT_EQ(pool_.Allocate(16, 0x100), nullptr);
    EXPECT_TRUE(pool_.corrupted());
  }
}

TEST_F(TlsfTest, ScribbledPreviousBlockLinkIsDetectedOnFree) {
  void* a = pool_.Allocate(16, 0x100);
  void* b = pool_.Allocate(16, 0x100);
  pool_.Allocate(16, 0x100);
  ASSERT_TRUE(pool_.Free(a));
  // b's header begins with the link to its free predecessor, in the last word of a's area.
  SetWord(OffsetOf(b) - 16, 0xFFFF'0000'0000'0000);
  EXPECT_FALSE(pool_.Free(b));
  EXPECT_TRUE(pool_.corrupted());
}

// Found by tests/fuzz/guest_allocator_fuzz: the title can write bytes shaped like a used block's
// header (a size that fits, neither flag) anywhere in the pool; a pointer after them is still no
// block, in a live block's area or in free space alike.
TEST_F(TlsfTest, AHeaderTheTitleWroteIsNoLiveBlock) {
  void* a = pool_.Allocate(16, 0x100);
  for (u64 header : {OffsetOf(a) + 0x40, OffsetOf(a) + 0x400}) {
    SCOPED_TRACE(header);
    SetWord(header + 8, 0x40);
    EXPECT_EQ(pool_.BlockSize(memory_.get() + header + 16), 0u);
    EXPECT_FALSE(pool_.Free(memory_.get() + header + 16));
  }
  EXPECT_FALSE(pool_.corrupted());
  EXPECT_EQ(pool_.Check(), 0);
  EXPECT_TRUE(pool_.Free(a));
  EXPECT_EQ(pool_.Check(), 0);
}

TEST_F(TlsfTest, FreeOfSomethingThatIsNoLiveBlockIsRefused) {
  void* a = pool_.Allocate(16, 64);
  u8 outside[64];
  EXPECT_FALSE(pool_.Free(outside + 32));
  EXPECT_FALSE(pool_.Free(memory_.get() + 8));  // inside the control structure
  ASSERT_TRUE(pool_.Free(a));
  EXPECT_FALSE(pool_.Free(a));  // twice
  EXPECT_EQ(pool_.BlockSize(a), 0u);
  EXPECT_TRUE(pool_.Free(nullptr));
  EXPECT_FALSE(pool_.corrupted());
  EXPECT_EQ(pool_.Check(), 0);
}

}  // namespace
}  // namespace kiv::memory::tlsf
