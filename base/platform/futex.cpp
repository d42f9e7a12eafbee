/*
 * Puts threads to sleep on a 32-bit atomic word and wakes them through the raw futex system call,
 * counting each call in a thread-local counter.
 */
#include "base/platform/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace kiv::platform::detail {
namespace {

thread_local u64 t_futex_calls = 0;

}  // namespace

timespec ToTimespec(SteadyTime time) noexcept {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  timespec ts{};
  // 1.5 seconds gives tv_sec 1 and tv_nsec 500000000. Negative times are clamped because the
  // kernel refuses negative fields.
  ts.tv_sec = ns > 0 ? ns / 1'000'000'000 : 0;
  ts.tv_nsec = ns > 0 ? ns % 1'000'000'000 : 0;
  return ts;
}

bool FutexWait(std::atomic<u32>& word, u32 expected, const SteadyTime* deadline) noexcept {
  static_assert(sizeof(std::atomic<u32>) == sizeof(u32));
  timespec ts{};
  timespec* timeout = nullptr;
  if (deadline) {
    ts = ToTimespec(*deadline);  // FUTEX_WAIT_BITSET measures absolute deadlines on CLOCK_MONOTONIC
    timeout = &ts;
  }
  ++t_futex_calls;
  const long rc = syscall(SYS_futex, reinterpret_cast<u32*>(&word), FUTEX_WAIT_BITSET_PRIVATE, expected, timeout,
                          nullptr, FUTEX_BITSET_MATCH_ANY);
  // When the word no longer holds `expected`, the kernel returns at once with EAGAIN; that also
  // counts as a wake-up and gives true.
  return !(rc == -1 && errno == ETIMEDOUT);
}

void FutexWake(std::atomic<u32>& word, int count) noexcept {
  ++t_futex_calls;
  syscall(SYS_futex, reinterpret_cast<u32*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

u64 CurrentThreadFutexCalls() noexcept { return t_futex_calls; }

}  // namespace kiv::platform::detail
