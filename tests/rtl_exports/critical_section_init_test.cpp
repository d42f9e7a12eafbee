/*
 * Calls RtlInitializeCriticalSectionAndSpinCount directly on host structs, with no guest entry or
 * fixture. One test feeds it spin counts and reads back the byte-sized result. The other compares
 * the whole record, byte for byte, with what it held before.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "kernel/xboxkrnl/critical_sections.h"

namespace kiv::kernel::xboxkrnl {
namespace {

// The byte is (count + 255) / 256, capped at 255: 257 gives 512 / 256 = 2, and 10000 gives 10255 /
// 256 = 40.
TEST(CriticalSectionInit, SpinCountsBecomeUnitsOf256ComputedIn32Bits) {
  struct Row {
    u32 spin_count;
    u8 spin_byte;
  };
  constexpr Row kRows[] = {
      {0, 0},        {1, 1},          {256, 1},          {257, 2},
      {10000, 40},   {65024, 254},    {65025, 255},      {65280, 255},
      {0x7FFFFFFF, 255},
      // (count + 255) wraps in 32 bits: the console's arithmetic, no spinning.
      {0xFFFFFFFF, 0},
  };
  for (const Row& row : kRows) {
    X_RTL_CRITICAL_SECTION section{};
    EXPECT_EQ(RtlInitializeCriticalSectionAndSpinCount(&section, row.spin_count), 0u);
    EXPECT_EQ(section.spin_count, row.spin_byte) << row.spin_count;
  }
}

TEST(CriticalSectionInit, WritesAFreeSectionAndLeavesTheOtherBytes) {
  std::array<u8, sizeof(X_RTL_CRITICAL_SECTION)> bytes;
  // Neighbouring bytes differ and none is 0, so a stray write shows up.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<u8>(0xA0 + i);
  X_RTL_CRITICAL_SECTION section;
  std::memcpy(&section, bytes.data(), bytes.size());

  RtlInitializeCriticalSectionAndSpinCount(&section, 10000);
  std::array<u8, sizeof(X_RTL_CRITICAL_SECTION)> after;
  std::memcpy(after.data(), &section, after.size());

  // Bytes 2, 3 and 8 to 15 keep their fill.
  std::array<u8, sizeof(X_RTL_CRITICAL_SECTION)> expected = bytes;
  expected[0] = 1;   // synchronization event
  expected[1] = 40;  // spin byte
  for (size_t i = 4; i < 8; ++i) expected[i] = 0;        // signal state
  for (size_t i = 0x10; i < 0x14; ++i) expected[i] = 0xFF;  // lock count -1
  for (size_t i = 0x14; i < 0x1C; ++i) expected[i] = 0;  // recursion count and owner
  EXPECT_EQ(after, expected);
  EXPECT_EQ(section.lock_count, -1);
}

}  // namespace
}  // namespace kiv::kernel::xboxkrnl
