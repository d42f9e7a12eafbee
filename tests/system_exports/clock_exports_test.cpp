// The clock queries through their guest entries, with the host clocks frozen.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>

#include "base/clock.h"
#include "base/endian.h"
#include "kernel/xboxkrnl/clock.h"
#include "support/guest_arena_fixture.h"

// Runs the three clock exports through their guest entries and checks the tick conversion directly
// as plain arithmetic. The fixture swaps the host clocks for a fixed system time and an atomic
// steady time, so guest time moves only when a test adds to that atomic, and results can be
// compared exactly. The time source is installed after the arena is set up and removed before the
// arena is torn down.
KIV_DECLARE_IMP(KeQuerySystemTime);
KIV_DECLARE_IMP(KeQueryPerformanceFrequency);
KIV_DECLARE_IMP(KeQueryInterruptTime);

namespace kiv::test {
namespace {

// Counts nanoseconds: adding 1,500,000,000 yields 75,000,000 guest ticks at 50 MHz. It is not
// reset between tests, so they compare differences or repeated reads, not absolute ticks.
std::atomic<u64> g_steady{1'000'000'000};
const Clock::HostTimeSource kFrozen{[] { return g_steady.load(); }, [] { return u64{133536836967890000}; }};

class ClockExports : public GuestArenaFixture {
 protected:
  void SetUp() override {
    GuestArenaFixture::SetUp();
    Clock::SetHostTimeSource(&kFrozen);
  }
  void TearDown() override {
    Clock::SetHostTimeSource(nullptr);
    GuestArenaFixture::TearDown();
  }
};

TEST(InterruptTime, ConvertsQuotientAndRemainderApart) {
  using kernel::xboxkrnl::TicksToInterruptTime;
  // 75,000,000 / 50,000,000 is 1, remainder 25,000,000: 10,000,000 + 25,000,000 x 10^7 /
  // 50,000,000 = 15,000,000.
  EXPECT_EQ(TicksToInterruptTime(75'000'000, 50'000'000), 15'000'000u);
  // One tick is a fifth of a unit and truncates to 0; five ticks make exactly one.
  EXPECT_EQ(TicksToInterruptTime(1, 50'000'000), 0u);
  EXPECT_EQ(TicksToInterruptTime(5, 50'000'000), 1u);
  // Near 2^64 ticks the product ticks x 10^7 would overflow; the split form equals the exact
  // quotient wherever that fits.
  for (u64 ticks : {std::numeric_limits<u64>::max(), std::numeric_limits<u64>::max() - 49'999'999, u64{1} << 63}) {
    // No frequency is below 10^7 except by scale of the quotient's limit: at 10^7 the result
    // equals the ticks, so the exact value still fits 64 bits.
    for (u64 frequency : {u64{50'000'000}, u64{10'000'000}, u64{49'999'999}, u64{1} << 40}) {
      const auto exact = static_cast<unsigned __int128>(ticks) * 10'000'000 / frequency;
      ASSERT_LE(exact, std::numeric_limits<u64>::max());
      EXPECT_EQ(TicksToInterruptTime(ticks, frequency), static_cast<u64>(exact)) << ticks << " / " << frequency;
    }
  }
}

TEST_F(ClockExports, FrequencyAndInterruptTime) {
  // 0x02FAF080 is 50,000,000; the set high half of the argument must not show in the answer.
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(KeQueryPerformanceFrequency), {0xFFFFFFFF00000000ull}), 0x02FAF080u);
  const u64 ticks = Clock::QueryGuestTickCount();
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(KeQueryInterruptTime), {}), kernel::xboxkrnl::TicksToInterruptTime(ticks, 50'000'000));
  // 1.5 s of host time later: 75,000,000 more ticks, 15,000,000 more units.
  const u64 before = Call(KIV_EXPORT_ENTRY(KeQueryInterruptTime), {});
  g_steady += 1'500'000'000;
  EXPECT_EQ(Clock::QueryGuestTickCount() - ticks, 75'000'000u);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(KeQueryInterruptTime), {}) - before, 15'000'000u);
  // The whole 64 bits reach r3.
  context().r3 = 0xFFFFFFFFFFFFFFFF;
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(KeQueryInterruptTime), {}) >> 32, (before + 15'000'000) >> 32);
}

TEST_F(ClockExports, FrequencyIsTheLow32Bits) {
  ASSERT_TRUE(Clock::SetGuestTickFrequency(0x100000005ull));
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(KeQueryPerformanceFrequency), {}), 5u);
  // The frequency is process-wide clock state, so the 50 MHz the other tests count on is put back.
  ASSERT_TRUE(Clock::SetGuestTickFrequency(50'000'000));
}

TEST_F(ClockExports, SystemTimeStoresBigEndianAndKeepsR3) {
  const u32 out = Alloc(8, 0xEE);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(KeQuerySystemTime), {out}), out);
  EXPECT_EQ(Load64(out), Clock::QueryGuestSystemTime());
  // Address 0 and an unwritable address write nothing; r3 is kept either way.
  const auto before = Read(kReadOnlyPage, 8);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(KeQuerySystemTime), {0}), 0u);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(KeQuerySystemTime), {kReadOnlyPage}), kReadOnlyPage);
  EXPECT_EQ(Read(kReadOnlyPage, 8), before);
  // The upper half of r3 survives, while the address is taken from the low 32 bits.
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(KeQuerySystemTime), {0xABCD00000000ull | kNoAccessPage}), 0xABCD00000000ull | kNoAccessPage);
}

}  // namespace
}  // namespace kiv::test
