// RtlCompareMemory, RtlCompareMemoryUlong and RtlFillMemoryUlong through their guest entries.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "base/endian.h"
#include "kernel/memory/heap_types.h"
#include "kernel/xboxkrnl/rtl_memory_loops.h"
#include "support/guest_arena_fixture.h"

KIV_DECLARE_IMP(RtlCompareMemory);
KIV_DECLARE_IMP(RtlCompareMemoryUlong);
KIV_DECLARE_IMP(RtlFillMemoryUlong);

namespace kiv::test {
namespace {

using MemoryExports = GuestArenaFixture;

TEST_F(MemoryExports, CompareMemoryCountsEveryEqualPosition) {
  struct Case {
    const char* a;
    const char* b;
    u32 length;
    u32 equal;
  } cases[] = {
      {"abcd", "xbcd", 4, 3},     {"0123456789", "0123456789", 10, 10}, {"abcd", "abcd", 0, 0},
      {"abcd", "abxd", 4, 3},     {"aXcX", "aYcY", 4, 2},               {"abcd", "wxyz", 4, 0},
  };
  for (const auto& c : cases) {
    const u32 a = PlaceString(c.a), b = PlaceString(c.b);
    EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlCompareMemory), {a, b, c.length}), c.equal) << c.a << " / " << c.b;
  }
}

// Lengths 0 to 300 at misalignments 0 to 31 of both blocks, against a scalar count.
TEST_F(MemoryExports, CompareMemoryMatchesScalarModel) {
  std::mt19937 random(20);
  const u32 a = Alloc(400), b = Alloc(400);
  for (u32 misalign = 0; misalign < 32; ++misalign) {
    for (u32 length = 0; length <= 300; ++length) {
      const u32 pa = a + misalign, pb = b + (31 - misalign);
      u32 expected = 0;
      for (u32 i = 0; i < length; ++i) {
        // Mostly equal bytes, so that the vector counters see long runs.
        const u8 x = static_cast<u8>(random());
        Host(pa)[i] = x;
        Host(pb)[i] = random() % 8 == 0 ? static_cast<u8>(x ^ 1) : x;
        expected += Host(pa)[i] == Host(pb)[i];
      }
      ASSERT_EQ(Call(KIV_EXPORT_ENTRY(RtlCompareMemory), {pa, pb, length}), expected)
          << "length " << length << " misalign " << misalign;
    }
  }
}

TEST_F(MemoryExports, CompareMemoryOfLongEqualBlocksCountsPastTheByteCounters) {
  const u32 length = 70000;  // more than one round of the per-byte vector counters
  const u32 a = Alloc(length, 0x5A), b = Alloc(length, 0x5A);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlCompareMemory), {a, b, length}), length);
  Host(b)[length - 1] = 0;
  Host(b)[0] = 0;
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlCompareMemory), {a, b, length}), length - 2);
}

TEST_F(MemoryExports, CompareMemoryUlongCountsWords) {
  const u32 block = Alloc(64, 0, 0);
  for (u32 i = 0; i < 4; ++i) Store32(block + 4 * i, 0x11223344);
  Store32(block + 16, 0x44332211);
  struct Case {
    u32 address;
    u32 length;
    u32 words;
  } cases[] = {
      {block, 16, 4}, {block, 8, 2}, {block, 6, 0},     {block, 0, 0},
      {block + 2, 8, 0}, {block, 20, 4}, {block + 4, 12, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlCompareMemoryUlong), {c.address, c.length, 0x11223344}), c.words)
        << "length " << c.length << " at +" << c.address - block;
  }
  // A pattern whose high half is set comes from the low 32 bits of r5.
  Store32(block + 32, 0x80000001);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlCompareMemoryUlong), {block + 32, 4, 0xFFFFFFFF80000001ull}), 1u);
}

TEST_F(MemoryExports, CompareMemoryUlongMatchesScalarModel) {
  std::mt19937 random(7);
  const u32 block = Alloc(400, 0, 0);
  for (u32 words = 0; words <= 75; ++words) {
    u32 expected = 0;
    for (u32 i = 0; i < words; ++i) {
      const u32 value = random() % 3 == 0 ? 0xCAFEF00D : static_cast<u32>(random());
      Store32(block + 4 * i, value);
      expected += value == 0xCAFEF00D;
    }
    ASSERT_EQ(Call(KIV_EXPORT_ENTRY(RtlCompareMemoryUlong), {block, words * 4, 0xCAFEF00D}), expected);
  }
}

// Lengths 0 to 300 at misalignments 0 to 31: big-endian words, length / 4 of them, and the bytes
// around them untouched.
TEST_F(MemoryExports, FillMemoryUlongWritesWholeWordsOnly) {
  const u32 block = Alloc(400, 0xEE, 0);
  for (u32 misalign = 0; misalign < 32; ++misalign) {
    for (u32 length = 0; length <= 300; ++length) {
      std::memset(Host(block), 0xEE, 400);
      Call(KIV_EXPORT_ENTRY(RtlFillMemoryUlong), {block + misalign, length, 0xA1B2C3D4});
      const u32 filled = length / 4 * 4;
      for (u32 i = 0; i < 400; ++i) {
        const bool inside = i >= misalign && i < misalign + filled;
        const u8 expected = inside ? static_cast<u8>(0xA1B2C3D4u >> (24 - 8 * ((i - misalign) % 4))) : 0xEE;
        ASSERT_EQ(Host(block)[i], expected) << "byte " << i << " length " << length << " misalign " << misalign;
      }
    }
  }
}

TEST_F(MemoryExports, FillMemoryUlongOfSevenBytesWritesOneWord) {
  const u32 block = Alloc(8, 0x00);
  Call(KIV_EXPORT_ENTRY(RtlFillMemoryUlong), {block, 7, 0x01020304});
  EXPECT_EQ(Read(block, 8), (std::vector<u8>{1, 2, 3, 4, 0, 0, 0, 0}));
}

TEST_F(MemoryExports, InaccessibleRangesGiveZeroAndWriteNothing) {
  const u32 block = Alloc(64, 0x77);
  // A range that runs from readable memory into the no-access page, one wholly inside it, address 0.
  const u32 edge = kNoAccessPage - 16;
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlCompareMemory), {block, kNoAccessPage, 16}), 0u);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlCompareMemory), {edge, edge, 32}), 0u);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlCompareMemory), {0, block, 16}), 0u);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlCompareMemoryUlong), {kNoAccessPage, 16, 0}), 0u);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlCompareMemoryUlong), {0xFFFFFFF0u, 0x20, 0}), 0u);
  // A fill into the read-only page, or across its end into no access, writes nothing.
  const std::vector<u8> before = Read(kReadOnlyPage, 64);
  context().r3 = 0x1234;
  Call(KIV_EXPORT_ENTRY(RtlFillMemoryUlong), {kReadOnlyPage, 64, 0});
  EXPECT_EQ(Read(kReadOnlyPage, 64), before);
  Call(KIV_EXPORT_ENTRY(RtlFillMemoryUlong), {kNoAccessPage - 8, 16, 0});
  EXPECT_EQ(Read(kNoAccessPage - 8, 8), std::vector<u8>(8, 0xA5)) << "the read-only page's last bytes";
  // A length that runs past 4 GiB from a readable start.
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlCompareMemory), {block, block, 0xFFFFFFFF}), 0u);
}

TEST_F(MemoryExports, FillLeavesR3AsPassed) {
  const u32 block = Alloc(16);
  Call(KIV_EXPORT_ENTRY(RtlFillMemoryUlong), {block, 16, 0});
  EXPECT_EQ(context().r3, block);
}

// The loops run past the range check into a page another thread took away: each stops in the lost
// page and reports the faulting address instead of ending the process.
TEST_F(MemoryExports, LoopsStopAtAPageLostAfterTheCheck) {
  const u32 lost_page = kArena + 0x100000;
  std::memset(Host(lost_page - kPageSize), 0x33, 2 * kPageSize);
  ASSERT_TRUE(space_.LookupHeap(lost_page)->Protect(lost_page, kPageSize, 0));
  const uintptr_t lost = reinterpret_cast<uintptr_t>(Host(lost_page));
  for (u32 back : {0x1000u, 0x41u, 0x20u, 0x3u}) {
    SCOPED_TRACE(back);
    u8* start = Host(lost_page - back);
    size_t result = 0xDEAD;
    uintptr_t fault = kernel::xboxkrnl::CountEqualBytes(start, Host(lost_page - 0x2000), back + 0x100, &result);
    EXPECT_GE(fault, lost);
    EXPECT_LT(fault, lost + 32);
    EXPECT_EQ(result, 0xDEADu) << "no result on a fault";
    fault = kernel::xboxkrnl::CountEqualWords(start, (back + 0x100) / 4, 0, &result);
    EXPECT_GE(fault, lost);
    EXPECT_LT(fault, lost + 16);
  }
  // The fill into the lost page (read-only this time) stops at it; the bytes before it are written.
  ASSERT_TRUE(space_.LookupHeap(lost_page)->Protect(lost_page, kPageSize, kernel::kProtectRead));
  const uintptr_t fault = kernel::xboxkrnl::FillWords(Host(lost_page - 64), 64, 0);
  EXPECT_GE(fault, lost);
  EXPECT_LT(fault, lost + 64);
  EXPECT_EQ(Read(lost_page - 64, 64), std::vector<u8>(64, 0));
}

}  // namespace
}  // namespace kiv::test
