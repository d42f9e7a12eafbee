// RtlTimeToTimeFields and RtlTimeFieldsToTime through their guest entries, against std::chrono's
// proleptic calendar and against vectors computed with Python's datetime.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <random>

#include "base/endian.h"
#include "kernel/xboxkrnl/time_fields.h"
#include "support/guest_arena_fixture.h"

// Drives the two exports the way a guest does: a helper stores the input big-endian in guest
// memory, calls the guest entry with addresses, and loads the result back. Both directions are
// checked on fixed vectors, on records that must be refused and on addresses that cannot be read
// or written. The bulk of the random comparison calls the C++ functions directly, with a
// std::chrono model as the reference, and only a few extremes repeat it through the entries.
KIV_DECLARE_IMP(RtlTimeToTimeFields);
KIV_DECLARE_IMP(RtlTimeFieldsToTime);

namespace kiv::test {
namespace {

using kernel::xboxkrnl::X_TIME_FIELDS;

struct Fields {
  // The order matches the guest record, one big-endian u16 every two bytes, and the
  // brace-initialised cases depend on it. Weekday counts from Sunday as 0, so 1601-01-01, a
  // Monday, has 1.
  u16 year, month, day, hour, minute, second, ms, weekday;
  bool operator==(const Fields&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Fields& f) {
  return out << f.year << "-" << f.month << "-" << f.day << " " << f.hour << ":" << f.minute << ":" << f.second
             << "." << f.ms << " weekday " << f.weekday;
}

class TimeFieldExports : public GuestArenaFixture {
 protected:
  Fields ToFields(s64 time) {
    // The 0xEE fill makes a field the export skips read back as 0xEEEE, which no expected record
    // holds.
    const u32 in = Alloc(8), out = Alloc(16, 0xEE);
    StoreBE<s64>(Host(in), time);
    Call(KIV_EXPORT_ENTRY(RtlTimeToTimeFields), {in, out});
    return ReadFields(out);
  }
  Fields ReadFields(u32 address) {
    Fields f;
    u16* parts[] = {&f.year, &f.month, &f.day, &f.hour, &f.minute, &f.second, &f.ms, &f.weekday};
    for (u32 i = 0; i < 8; ++i) *parts[i] = LoadBE<u16>(Host(address + 2 * i));
    return f;
  }
  // The time of the fields, or nullopt when the export answers 0 (and then left the out value alone).
  std::optional<s64> ToTime(const Fields& f) {
    const u32 in = Alloc(16), out = Alloc(8, 0xEE);
    const u16 parts[] = {f.year, f.month, f.day, f.hour, f.minute, f.second, f.ms, f.weekday};
    for (u32 i = 0; i < 8; ++i) StoreBE<u16>(Host(in + 2 * i), parts[i]);
    // Only a return of exactly 1 counts as success; on any other answer the eight out bytes must
    // still hold their fill.
    if (Call(KIV_EXPORT_ENTRY(RtlTimeFieldsToTime), {in, out}) != 1) {
      EXPECT_EQ(Read(out, 8), std::vector<u8>(8, 0xEE));
      return std::nullopt;
    }
    return LoadBE<s64>(Host(out));
  }
};

// The fields std::chrono gives for a time (a model of the export, with floor division everywhere).
Fields ChronoFields(s64 time) {
  using namespace std::chrono;
  // A tick is 100 ns: 86,400 seconds times 10,000,000.
  constexpr s64 kTicksPerDay = 864000000000;
  s64 days = time / kTicksPerDay, rest = time % kTicksPerDay;
  // C++ division truncates toward zero, so a negative remainder borrows a day. For time -1, days 0
  // and rest -1 become days -1 and rest 863999999999, which is 1600-12-31 23:59:59.999.
  if (rest < 0) rest += kTicksPerDay, --days;
  const sys_days date = sys_days{year{1601} / January / 1} + std::chrono::days{days};
  const year_month_day ymd{date};
  const s64 ms = rest / 10000;
  // Years before 0 wrap modulo 65536 in the u16 cast; the smallest s64 reaches such a year.
  return {static_cast<u16>(static_cast<int>(ymd.year())), static_cast<u16>(static_cast<unsigned>(ymd.month())),
          static_cast<u16>(static_cast<unsigned>(ymd.day())), static_cast<u16>(ms / 3600000),
          static_cast<u16>(ms % 3600000 / 60000), static_cast<u16>(ms % 60000 / 1000), static_cast<u16>(ms % 1000),
          static_cast<u16>(weekday{date}.c_encoding())};
}

TEST_F(TimeFieldExports, KnownTimes) {
  // From Python: datetime(1601, 1, 1) + timedelta(microseconds=t // 10); the last from std::chrono.
  struct Case {
    s64 time;
    Fields fields;
  } cases[] = {
      {0, {1601, 1, 1, 0, 0, 0, 0, 1}},
      {116444736000000000, {1970, 1, 1, 0, 0, 0, 0, 4}},
      {116444736000000000 - 1, {1969, 12, 31, 23, 59, 59, 999, 3}},
      {125911584000000000, {2000, 1, 1, 0, 0, 0, 0, 6}},
      {133536836967890000, {2024, 2, 29, 12, 34, 56, 789, 4}},
      {2650467743999990000, {9999, 12, 31, 23, 59, 59, 999, 5}},
      {9223372036854770000, {30828, 9, 14, 2, 48, 5, 477, 4}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToFields(c.time), c.fields) << c.time;
    // The record has no room for ticks below a millisecond, so the way back rounds down:
    // 116444735999999999 returns as 116444735999990000.
    EXPECT_EQ(ToTime(c.fields), c.time - c.time % 10000) << c.fields;  // whole milliseconds
  }
}

TEST_F(TimeFieldExports, InvalidFieldsGiveZero) {
  // Each record breaks one limit, such as day 29 in a common year or a year before 1601. The 30828
  // record is one millisecond past the last one that fits: it would need 9223372036854780000
  // ticks, above the s64 maximum of 9223372036854775807.
  const Fields cases[] = {
      {1900, 2, 29, 0, 0, 0, 0, 0},    {2023, 2, 29, 0, 0, 0, 0, 0},  {2024, 4, 31, 0, 0, 0, 0, 0},
      {1600, 12, 31, 0, 0, 0, 0, 0},   {2024, 0, 1, 0, 0, 0, 0, 0},   {2024, 13, 1, 0, 0, 0, 0, 0},
      {2024, 1, 0, 0, 0, 0, 0, 0},     {2024, 1, 32, 0, 0, 0, 0, 0},  {2024, 1, 1, 24, 0, 0, 0, 0},
      {2024, 1, 1, 0, 60, 0, 0, 0},    {2024, 1, 1, 0, 0, 60, 0, 0},  {2024, 1, 1, 0, 0, 0, 1000, 0},
      {30828, 9, 14, 2, 48, 5, 478, 0}, {65535, 12, 31, 23, 59, 59, 999, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ToTime(c), std::nullopt) << c;
  // 2000 is a leap year; the weekday is not read.
  EXPECT_TRUE(ToTime({2000, 2, 29, 0, 0, 0, 0, 0xFFFF}).has_value());
}

TEST_F(TimeFieldExports, RandomTimesMatchChronoAndRoundTrip) {
  // The fixed seed repeats the same sequence on each run, so a failing time can be reproduced.
  std::mt19937_64 random(115);
  for (int i = 0; i < 100000; ++i) {
    s64 time = static_cast<s64>(random());
    if (i % 4 == 0) time = static_cast<s64>(random() % 4000000000000000000ull);  // the years titles use
    // Calling the function directly spares two guest allocations per iteration.
    const X_TIME_FIELDS f = kernel::xboxkrnl::TimeToTimeFields(time);
    const Fields fields{f.year, f.month, f.day, f.hour, f.minute, f.second, f.milliseconds, f.weekday};
    const Fields expected = ChronoFields(time);
    ASSERT_EQ(fields, expected) << time;
    // Negative times lie before 1601, which the reverse conversion refuses, so only the others
    // make the round trip.
    if (time >= 0) {
      ASSERT_EQ(kernel::xboxkrnl::TimeFieldsToTime(f), time - time % 10000) << time;
    }
  }
  // Through the entries, a few of them and the extremes.
  for (s64 time : {std::numeric_limits<s64>::min(), s64{-1}, std::numeric_limits<s64>::max(), s64{31415926535897932}}) {
    EXPECT_EQ(ToFields(time), ChronoFields(time)) << time;
  }
}

TEST_F(TimeFieldExports, InaccessibleRecordsChangeNothing) {
  const u32 time = Alloc(8);
  StoreBE<s64>(Host(time), 0);
  const std::vector<u8> before = Read(kReadOnlyPage, 16);
  Call(KIV_EXPORT_ENTRY(RtlTimeToTimeFields), {time, kReadOnlyPage});
  EXPECT_EQ(Read(kReadOnlyPage, 16), before);
  const u32 out = Alloc(16, 0xEE);
  Call(KIV_EXPORT_ENTRY(RtlTimeToTimeFields), {kNoAccessPage, out});
  // A null time pointer must leave the record alone, just like an unreadable page.
  Call(KIV_EXPORT_ENTRY(RtlTimeToTimeFields), {0, out});
  EXPECT_EQ(Read(out, 16), std::vector<u8>(16, 0xEE));
  const u32 fields = Alloc(16, 0);
  // Builds 2000-01-01 00:00, a valid record, so the 0 for the read-only out address comes from the
  // address and not from the fields. The last call confirms this by accepting the same record.
  for (u32 i = 0; i < 3; ++i) StoreBE<u16>(Host(fields + 2 * i), i == 0 ? 2000 : 1);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlTimeFieldsToTime), {fields, kReadOnlyPage}), 0u);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlTimeFieldsToTime), {kNoAccessPage, out}), 0u);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(RtlTimeFieldsToTime), {fields, out}), 1u);
}

}  // namespace
}  // namespace kiv::test
