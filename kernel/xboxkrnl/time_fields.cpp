/*
 * Converts between 64-bit counts of 100-nanosecond ticks since 1601-01-01 and broken-down calendar
 * fields. Both directions pass through a day number counted from 1970-01-01, which the two
 * civil-date helpers turn into a date and back; the time of day is split off or added separately.
 * Any tick count is accepted, while fields are checked first and yield no value when they name no
 * real moment or one too late for 64 bits.
 */
#include "kernel/xboxkrnl/time_fields.h"

#include <limits>

namespace kiv::kernel::xboxkrnl {
namespace {

constexpr s64 kDaysFrom1601To1970 = kTicksFrom1601To1970 / kTicksPerDay;  // 134774

struct CivilDate {
  s64 year;
  u32 month;
  u32 day;
};

// Days since 1970-01-01 of a proleptic Gregorian date and back, over eras of 400 years (146097
// days) counted from 0000-03-01 so that the leap day ends each year.
constexpr s64 DaysFromCivil(s64 year, u32 month, u32 day) noexcept {
  // January and February count as the end of the previous year: 1601-01-01 becomes year 1600, era
  // 4, day 306 of the year, and 584388 + 306 - 719468 = -134774.
  year -= month <= 2;
  const s64 era = (year >= 0 ? year : year - 399) / 400;
  const s64 year_of_era = year - era * 400;
  const s64 day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const s64 day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

constexpr CivilDate CivilFromDays(s64 days) noexcept {
  days += 719468;
  const s64 era = (days >= 0 ? days : days - 146096) / 146097;
  const s64 day_of_era = days - era * 146097;
  // Takes out the leap days before dividing by 365, so the last day of a leap year does not spill
  // into the next year.
  const s64 year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const s64 day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const s64 month_index = (5 * day_of_year + 2) / 153;
  const u32 day = static_cast<u32>(day_of_year - (153 * month_index + 2) / 5 + 1);
  const u32 month = static_cast<u32>(month_index < 10 ? month_index + 3 : month_index - 9);
  return {year_of_era + era * 400 + (month <= 2), month, day};
}

static_assert(DaysFromCivil(1601, 1, 1) == -kDaysFrom1601To1970);
static_assert(CivilFromDays(-1).day == 31 && CivilFromDays(-1).month == 12 && CivilFromDays(-1).year == 1969);

constexpr bool IsLeapYear(u32 year) noexcept { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// `month` must be 1 to 12, since it indexes the table.
constexpr u32 DaysInMonth(u32 year, u32 month) noexcept {
  constexpr u8 kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

}  // namespace

X_TIME_FIELDS TimeToTimeFields(s64 time) noexcept {
  // Floor division on the time itself (not on time - 1970's offset, which can overflow): times
  // before 1970, and before 1601, count down to earlier days.
  s64 days_since_1601 = time / kTicksPerDay;
  s64 time_of_day = time % kTicksPerDay;
  // Time -1 gives day 0 and remainder -1, which becomes the last tick of day -1: 1600-12-31
  // 23:59:59.999, a Sunday (0).
  if (time_of_day < 0) {
    time_of_day += kTicksPerDay;
    --days_since_1601;
  }
  const CivilDate date = CivilFromDays(days_since_1601 - kDaysFrom1601To1970);
  const s64 ms = time_of_day / 10000;
  s64 weekday = (days_since_1601 + 1) % 7;  // 1601-01-01 was a Monday
  if (weekday < 0) weekday += 7;
  X_TIME_FIELDS fields;
  fields.year = static_cast<u16>(date.year);
  fields.month = static_cast<u16>(date.month);
  fields.day = static_cast<u16>(date.day);
  fields.hour = static_cast<u16>(ms / 3600000);
  fields.minute = static_cast<u16>(ms % 3600000 / 60000);
  fields.second = static_cast<u16>(ms % 60000 / 1000);
  fields.milliseconds = static_cast<u16>(ms % 1000);
  fields.weekday = static_cast<u16>(weekday);
  return fields;
}

std::optional<s64> TimeFieldsToTime(const X_TIME_FIELDS& fields) noexcept {
  const u32 year = fields.year, month = fields.month, day = fields.day;
  const u32 hour = fields.hour, minute = fields.minute, second = fields.second, ms = fields.milliseconds;
  // The month must pass here before DaysInMonth uses it. The weekday field is ignored.
  if (year <= 1600 || month == 0 || month > 12 || day == 0 || day > 31 || hour > 23 || minute > 59 ||
      second > 59 || ms > 999) {
    return std::nullopt;
  }
  if (day > DaysInMonth(year, month)) return std::nullopt;
  // Years up to 65535 reach about 2^61.4 ticks past 2^63: the sum is taken wide.
  const __int128 time = static_cast<__int128>(DaysFromCivil(year, month, day)) * kTicksPerDay +
                        s64{hour} * 36000000000 + s64{minute} * 600000000 + s64{second} * 10000000 +
                        s64{ms} * 10000 + kTicksFrom1601To1970;
  // Only the upper bound needs a test: years start at 1601, so the sum cannot be negative.
  if (time > std::numeric_limits<s64>::max()) return std::nullopt;
  return static_cast<s64>(time);
}

}  // namespace kiv::kernel::xboxkrnl
