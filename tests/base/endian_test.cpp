#include "base/endian.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(EndianValue, StoresGuestByteOrder) {
  be<u32> word = 0x11223344u;
  const auto* bytes = reinterpret_cast<const u8*>(&word);
  EXPECT_EQ(bytes[0], 0x11);
  EXPECT_EQ(bytes[3], 0x44);
  EXPECT_EQ(word.get(), 0x11223344u);
  be<u16> half = 0xABCD;
  EXPECT_EQ(reinterpret_cast<const u8*>(&half)[0], 0xAB);
  be<float> f = 1.0f;
  EXPECT_EQ(reinterpret_cast<const u8*>(&f)[0], 0x3F);
  EXPECT_EQ(f.get(), 1.0f);
  be<s64> neg = -2;
  EXPECT_EQ(neg.get(), -2);
}

}  // namespace
}  // namespace kiv
