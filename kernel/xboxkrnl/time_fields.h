#pragma once
// The console's system time (a signed count of 100 ns units since 1601-01-01 00:00:00, proleptic
// Gregorian, no time zone) and its calendar fields.
#include <optional>

#include "base/endian.h"
#include "base/types.h"

namespace kiv::kernel::xboxkrnl {

struct X_TIME_FIELDS {
  static constexpr bool kGuestLayout = true;
  be<u16> year;
  be<u16> month;         // 1 to 12
  be<u16> day;           // 1 to 31
  be<u16> hour;          // 0 to 23
  be<u16> minute;        // 0 to 59
  be<u16> second;        // 0 to 59
  be<u16> milliseconds;  // 0 to 999
  be<u16> weekday;       // 0 (Sunday) to 6
};
KIV_ASSERT_OFFSET(X_TIME_FIELDS, month, 0x2);
KIV_ASSERT_OFFSET(X_TIME_FIELDS, hour, 0x6);
KIV_ASSERT_OFFSET(X_TIME_FIELDS, milliseconds, 0xC);
KIV_ASSERT_OFFSET(X_TIME_FIELDS, weekday, 0xE);
static_assert(sizeof(X_TIME_FIELDS) == 16);

inline constexpr s64 kTicksPerDay = 864000000000;
inline constexpr s64 kTicksFrom1601To1970 = 116444736000000000;

// Every time has its fields; a year outside 0 to 65535 (times before year 0) keeps its low 16 bits.
X_TIME_FIELDS TimeToTimeFields(s64 time) noexcept;
// The time of valid fields (Weekday ignored), or nullopt for a field out of range, a day the month
// does not have, a year before 1601, or a time past the largest signed 64-bit value.
std::optional<s64> TimeFieldsToTime(const X_TIME_FIELDS& fields) noexcept;

}  // namespace kiv::kernel::xboxkrnl
