// The guest clock over a host clock that the test moves by hand.
#include <chrono>
#include <limits>

#include <gtest/gtest.h>

#include "base/clock.h"

namespace kiv {
namespace {

// Installs hand-moved time for its scope; the destructor passes nullptr, so later tests run on the
// real clock again. The steady time is in nanoseconds and static: it carries over from one test to
// the next and only grows.
struct FakeHost {
  static inline u64 steady = 1'000'000;
  static inline u64 system = 0;
  static u64 Steady() { return steady; }
  static u64 System() { return system; }
  static constexpr Clock::HostTimeSource kSource{&Steady, &System};

  FakeHost() { Clock::SetHostTimeSource(&kSource); }
  ~FakeHost() { Clock::SetHostTimeSource(nullptr); }
  static void Advance(u64 nanos) { steady += nanos; }
};

TEST(Clock, HostSystemTimeIsAFileTime) {
  // 2020-01-01 00:00:00 UTC as a FILETIME; the host is past it.
  EXPECT_GT(Clock::QueryHostSystemTime(), 132'223'104'000'000'000ull);
  const auto unix_now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  // A FILETIME counts 100 ns units from 1601; the constant is the Unix epoch on that scale. The
  // tolerance of 2e7 units is two seconds, enough for the truncation to whole seconds and the gap
  // between the reads.
  const u64 expected = 116'444'736'000'000'000ull + static_cast<u64>(unix_now) * 10'000'000ull;
  EXPECT_NEAR(static_cast<double>(Clock::QueryHostSystemTime()), static_cast<double>(expected), 2e7);
}

TEST(Clock, TitleLoadSettingsGiveConsoleTimes) {
  FakeHost host;
  ASSERT_TRUE(Clock::SetGuestTickFrequency(50'000'000));
  FakeHost::system = 133'000'000'000'000'000ull;
  Clock::SetGuestSystemTimeBase(Clock::QueryHostSystemTime());
  ASSERT_TRUE(Clock::SetGuestTimeScalar(1.0));
  // Clock keeps its state across tests, so ticks and uptime are compared as differences. System
  // time is compared directly, since its base was just set.
  const u64 ticks = Clock::QueryGuestTickCount();
  const u64 uptime = Clock::QueryGuestUptime();
  const u64 millis = Clock::GetGuestUptimeMillis();
  EXPECT_EQ(Clock::QueryGuestSystemTime(), 133'000'000'000'000'000ull);
  EXPECT_EQ(Clock::GetGuestTickFrequency(), 50'000'000u);

  FakeHost::Advance(1'500'000'000);  // 1.5 s
  // 1.5 s at 50 MHz is 75,000,000 ticks; in units of 100 ns it is 15,000,000.
  EXPECT_EQ(Clock::QueryGuestTickCount() - ticks, 75'000'000u);
  EXPECT_EQ(Clock::QueryGuestSystemTime(), 133'000'000'000'000'000ull + 15'000'000u);
  EXPECT_EQ(Clock::QueryGuestUptime() - uptime, 15'000'000u);
  EXPECT_EQ(Clock::GetGuestUptimeMillis() - millis, 1'500u);
  FakeHost::system += 99'999;  // the host's wall clock does not drive guest time
  EXPECT_EQ(Clock::QueryGuestSystemTime(), 133'000'000'000'000'000ull + 15'000'000u);
}

TEST(Clock, ScalarSpeedsGuestTimeWithoutAJump) {
  FakeHost host;
  Clock::SetGuestSystemTimeBase(1'000'000);
  FakeHost::Advance(1'000'000'000);
  const u64 before = Clock::QueryGuestSystemTime();
  const u64 ticks_before = Clock::QueryGuestTickCount();
  ASSERT_TRUE(Clock::SetGuestTimeScalar(2.0));
  // The new scalar applies only to time after the change. Scaling all the elapsed time by 2 would
  // make the guest clock leap ahead.
  EXPECT_EQ(Clock::QueryGuestSystemTime(), before);  // continuous at the change
  FakeHost::Advance(1'000'000'000);
  EXPECT_EQ(Clock::QueryGuestSystemTime(), before + 20'000'000u);
  EXPECT_EQ(Clock::QueryGuestTickCount() - ticks_before, 2 * Clock::GetGuestTickFrequency());

  // A refused scalar leaves the old one in force, as the check for 2.0 below shows. NaN needs care
  // in such a test because every ordered comparison with it is false.
  for (double bad : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_FALSE(Clock::SetGuestTimeScalar(bad));
  }
  EXPECT_EQ(Clock::GetGuestTimeScalar(), 2.0);
  EXPECT_FALSE(Clock::SetGuestTickFrequency(0));
  // The scalar outlives this test, so it goes back to 1.0 for the next ones.
  ASSERT_TRUE(Clock::SetGuestTimeScalar(1.0));
}

TEST(Clock, TickFrequencyChangeKeepsTheCountContinuous) {
  FakeHost host;
  ASSERT_TRUE(Clock::SetGuestTickFrequency(50'000'000));
  FakeHost::Advance(2'000'000'000);
  const u64 ticks = Clock::QueryGuestTickCount();
  ASSERT_TRUE(Clock::SetGuestTickFrequency(1'000));
  // The ticks counted so far stay, and only later time counts at 1 kHz: 3 s add 3,000. Recounting
  // the whole past at the lower rate would send the counter backwards.
  EXPECT_EQ(Clock::QueryGuestTickCount(), ticks);
  FakeHost::Advance(3'000'000'000);
  EXPECT_EQ(Clock::QueryGuestTickCount(), ticks + 3'000);
  ASSERT_TRUE(Clock::SetGuestTickFrequency(50'000'000));
}

TEST(Clock, DurationScaling) {
  ASSERT_TRUE(Clock::SetGuestTimeScalar(1.0));
  EXPECT_EQ(Clock::ScaleGuestDurationMillis(1234), 1234u);
  EXPECT_EQ(Clock::ScaleGuestDurationMillis(0xFFFFFFFF), 0xFFFFFFFFu);
  EXPECT_EQ(Clock::ScaleGuestDurationFileTime(-50), -50);
  // The smallest s64 has no positive counterpart, so even at scalar 1.0 the result stops at the
  // negated maximum.
  EXPECT_EQ(Clock::ScaleGuestDurationFileTime(std::numeric_limits<s64>::min()), -std::numeric_limits<s64>::max());

  ASSERT_TRUE(Clock::SetGuestTimeScalar(2.0));  // guest time twice as fast: host waits half as long
  struct Case {
    u32 guest, host;
  };
  // Halves round up: 3 gives 2, and 1 stays 1, so a short wait does not become no wait. 0xFFFFFFFF
  // means infinite and passes unscaled.
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{3, 2}, Case{1000, 500}, Case{0xFFFFFFFE, 0x7FFFFFFF},
                        Case{0xFFFFFFFF, 0xFFFFFFFF}}) {
    EXPECT_EQ(Clock::ScaleGuestDurationMillis(c.guest), c.host) << c.guest;
  }
  // Negative times are relative and round away from zero: 5,000,000.5 becomes 5,000,001 units.
  EXPECT_EQ(Clock::ScaleGuestDurationFileTime(-10'000'001), -5'000'001);
  EXPECT_EQ(Clock::ScaleGuestDurationFileTime(0), 0);
  EXPECT_EQ(Clock::ScaleGuestDurationFileTime(132'000'000'000'000'000), 132'000'000'000'000'000);  // absolute

  ASSERT_TRUE(Clock::SetGuestTimeScalar(0.25));  // slow guest time: long host waits stop short of infinite
  // Four times 0x7FFFFFFF does not fit in 32 bits. The result stops at 0xFFFFFFFE, one below the
  // infinite value.
  EXPECT_EQ(Clock::ScaleGuestDurationMillis(0x7FFFFFFF), 0xFFFFFFFEu);
  EXPECT_EQ(Clock::ScaleGuestDurationFileTime(-(s64{1} << 62)), -std::numeric_limits<s64>::max());
  ASSERT_TRUE(Clock::SetGuestTimeScalar(1.0));
}

TEST(Clock, RealTimeAdvances) {
  const u64 start = Clock::QueryGuestTickCount();
  const u64 system = Clock::QueryGuestSystemTime();
  // No FakeHost is alive here, so the loop ends once the real clock has moved on by a guest tick.
  while (Clock::QueryGuestTickCount() == start) {
  }
  EXPECT_GE(Clock::QueryGuestSystemTime(), system);
}

}  // namespace
}  // namespace kiv
