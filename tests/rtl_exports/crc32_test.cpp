// RtlComputeCrc32 through its guest entry, against zlib's crc32 (the same convention: the start is
// a previous result, length 0 gives it back).
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "support/guest_arena_fixture.h"

KIV_DECLARE_IMP(RtlComputeCrc32);

namespace kiv::test {
namespace {

using Crc32Export = GuestArenaFixture;

TEST_F(Crc32Export, CheckValues) {
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlComputeCrc32), {0, PlaceString("123456789"), 9}), 0xCBF43926u);
  const char* fox = "The quick brown fox jumps over the lazy dog";
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlComputeCrc32), {0, PlaceString(fox), std::strlen(fox)}), 0x414FA339u);
  // Length 0 returns the start whatever it is, and reads nothing (address 0 included).
  for (u32 start : {0u, 0x12345678u, 0xFFFFFFFFu}) {
    EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlComputeCrc32), {start, 0, 0}), start);
  }
}

TEST_F(Crc32Export, MatchesZlibOverRandomDataStartsAndSplits) {
  std::mt19937 random(32);
  constexpr u32 kMax = 70000;
  std::vector<u8> data(kMax);
  for (auto& b : data) b = static_cast<u8>(random());
  const u32 block = Place(data, 3);
  std::vector<u32> lengths = {1, 2, 7, 8, 9, 15, 16, 17, 63, 64, 65, 4095, 4096, 4097, 8193, kMax};
  for (int i = 0; i < 40; ++i) lengths.push_back(random() % (kMax + 1));
  for (u32 length : lengths) {
    const u32 offset = random() % (kMax - length + 1);
    const u32 start = random() % 4 == 0 ? 0 : static_cast<u32>(random());
    const uLong expected = crc32(start, data.data() + offset, length);
    ASSERT_EQ(Call(KIV_EXPORT_ENTRY(RtlComputeCrc32), {start, block + offset, length}), expected)
        << "length " << length << " offset " << offset;
    // The first part's result continues over the rest.
    const u32 split = length ? random() % length : 0;
    const u64 first = Call(KIV_EXPORT_ENTRY(RtlComputeCrc32), {start, block + offset, split});
    ASSERT_EQ(Call(KIV_EXPORT_ENTRY(RtlComputeCrc32), {first, block + offset + split, length - split}), expected);
  }
}

TEST_F(Crc32Export, InaccessibleDataGivesTheStart) {
  const u32 block = Alloc(64);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlComputeCrc32), {0xABCD, kNoAccessPage, 1}), 0xABCDu);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlComputeCrc32), {0xABCD, kNoAccessPage - 4, 8}), 0xABCDu);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlComputeCrc32), {0xABCD, 0, 4}), 0xABCDu);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlComputeCrc32), {0xABCD, block, 0xFFFFFFFF}), 0xABCDu);
  // The read-only page is readable.
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlComputeCrc32), {0, kReadOnlyPage, 16}),
            crc32(0, std::vector<u8>(16, 0xA5).data(), 16));
}

}  // namespace
}  // namespace kiv::test
