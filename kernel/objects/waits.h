#pragma once
// The waits through which every guest wait runs. They turn a guest time-out (100 ns ticks) into
// host milliseconds scaled by the guest clock, wait on the objects' platform handles with the stop
// checks that make guest threads stoppable, and return the console's wait statuses:
//   0 (+ index)      signalled            0x80 (+ index)  a mutant was taken abandoned
//   0xC0             an alertable wait ended for user APCs
//   0x102            timed out            0xC0000001      the platform wait failed
#include <poll.h>

#include <cstdint>
#include <span>

#include "base/platform/wait_handle.h"
#include "base/types.h"

namespace kiv::kernel {

class ObjectPin;
class TitleRuntime;

inline constexpr u32 kStatusWaitAbandoned = 0x80;
inline constexpr u32 kStatusUserAPC = 0xC0;
inline constexpr u32 kStatusTimeout = 0x102;
inline constexpr u32 kStatusWaitFailed = 0xC0000001;

// Waits for one object. `timeout` is the guest tick count (null waits forever). A pin whose object
// has no wait handle (ports, links, modules) returns 0 at once. Reason and mode are not used.
u32 Wait(TitleRuntime& runtime, const ObjectPin& object, u32 wait_reason, u32 processor_mode, u32 alertable,
         const s64* timeout);
// Signals `signal` and waits for `wait` with no gap in between (a plain wait on `wait` when
// `signal` has no wait handle).
u32 SignalAndWait(TitleRuntime& runtime, const ObjectPin& signal, const ObjectPin& wait, u32 wait_reason,
                  u32 processor_mode, u32 alertable, const s64* timeout);
// Wait type 0 waits for all objects at once, any other for any one of them (status + its index).
u32 WaitMultiple(TitleRuntime& runtime, std::span<const ObjectPin> objects, u32 wait_type, u32 wait_reason,
                 u32 processor_mode, u32 alertable, const s64* timeout);

// A guest time-out in ticks as unscaled milliseconds: negative relative, positive an absolute guest
// system time, 0 a poll; the ceiling of ticks / 10000, at most 0xFFFFFFFE.
u32 TimeoutFromTicks(s64 ticks) noexcept;
// A guest delay in ticks as scaled microseconds, at most 4294967294000.
u64 DelayFromTicks(s64 ticks) noexcept;

// Host waits that honour stop requests: an interruption of the alertable host wait checks the stop
// flag (throwing kiv::ThreadStop) and waits again for the time left. kWaitForever (INT64_MAX)
// waits without limit. Returns the last platform result.
inline constexpr s64 kWaitForever = INT64_MAX;
platform::WaitResult WaitWithStopChecks(platform::WaitHandle* handle, s64 milliseconds);
platform::WaitResult WaitSocketsWithStopChecks(std::span<pollfd> sockets, s64 milliseconds);

}  // namespace kiv::kernel
