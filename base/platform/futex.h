#pragma once
// Thin wrappers over the Linux futex calls the wait engine sleeps and wakes with. Every call is
// counted per thread, so benchmarks and tests can show that a fast path made no system call.
#include <time.h>

#include <atomic>
#include <chrono>

#include "base/types.h"

namespace kiv::platform::detail {

using SteadyTime = std::chrono::steady_clock::time_point;

// The CLOCK_MONOTONIC form of a steady-clock time (std::chrono::steady_clock is CLOCK_MONOTONIC on
// Linux); times before the clock's epoch give 0.
timespec ToTimespec(SteadyTime time) noexcept;

// Sleeps while `word` holds `expected`, until `deadline` (absolute, steady clock) when one is given.
// Returns false only when the deadline passed; spurious returns and EINTR return true, so callers
// always re-check their condition.
bool FutexWait(std::atomic<u32>& word, u32 expected, const SteadyTime* deadline) noexcept;

// Wakes up to `count` threads sleeping on `word`.
void FutexWake(std::atomic<u32>& word, int count) noexcept;

// Futex system calls the calling thread has made so far.
u64 CurrentThreadFutexCalls() noexcept;

}  // namespace kiv::platform::detail
