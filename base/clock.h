#pragma once
// The guest clock. Guest time runs from the host's steady clock, sped up or slowed down by the time
// scalar; the guest system time counts 100 ns units (FILETIME, from 1601-01-01 UTC) from the base
// it was last given, the tick count counts at the guest tick frequency. Changing any setting keeps
// every reading continuous: nothing jumps back.
//
// Until a title sets it up the clock runs at 50,000,000 ticks per second, scalar 1.0, with the
// host's system time as its base. Reads are lock-free and safe from any thread.
#include "base/types.h"

namespace kiv {

class Clock {
 public:
  Clock() = delete;

  // The host's wall-clock time as a FILETIME (100 ns units since 1601-01-01 UTC).
  static u64 QueryHostSystemTime() noexcept;

  // A frequency of 0 is refused (false) and changes nothing.
  static bool SetGuestTickFrequency(u64 ticks_per_second) noexcept;
  static u64 GetGuestTickFrequency() noexcept;
  // From now on the guest system time reads `filetime`, advancing with guest time.
  static void SetGuestSystemTimeBase(u64 filetime) noexcept;
  // Guest time advances `scalar` times as fast as host time. A scalar that is not finite and above
  // zero is refused (false) and changes nothing.
  static bool SetGuestTimeScalar(double scalar) noexcept;
  static double GetGuestTimeScalar() noexcept;

  // Guest ticks since the clock started.
  static u64 QueryGuestTickCount() noexcept;
  // The guest system time, in 100 ns units.
  static u64 QueryGuestSystemTime() noexcept;
  // Guest time since the clock started, in 100 ns units and in milliseconds.
  static u64 QueryGuestUptime() noexcept;
  static u64 GetGuestUptimeMillis() noexcept;

  // A guest duration in milliseconds as the host time it takes (rounded up). 0xFFFFFFFF (infinite)
  // stays infinite; finite results stop at 0xFFFFFFFE.
  static u32 ScaleGuestDurationMillis(u32 guest_millis) noexcept;
  // A guest time-out in 100 ns units as host time. A negative value is a relative duration and is
  // scaled (rounded up, staying negative); 0 and positive values (absolute guest system times) come
  // back unchanged.
  static s64 ScaleGuestDurationFileTime(s64 guest_time) noexcept;

  // Test hook: host clocks to read in place of the real ones (null restores them). Both count from
  // any origin; steady_nanos must never go back.
  struct HostTimeSource {
    u64 (*steady_nanos)();
    u64 (*system_time)();  // FILETIME
  };
  static void SetHostTimeSource(const HostTimeSource* source) noexcept;
};

}  // namespace kiv
