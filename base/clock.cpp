#include "base/clock.h"

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>

namespace kiv {
namespace {

constexpr u64 kNanosPerSecond = 1'000'000'000;
// 100 ns units between 1601-01-01 and 1970-01-01.
constexpr u64 kFileTimeOfUnixEpoch = 116'444'736'000'000'000;
constexpr u64 kDefaultTickFrequency = 50'000'000;

u64 RealSteadyNanos() {
  return static_cast<u64>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}
u64 RealSystemTime() {
  const auto since_unix = std::chrono::duration_cast<std::chrono::duration<s64, std::ratio<1, 10'000'000>>>(
      std::chrono::system_clock::now().time_since_epoch());
  return kFileTimeOfUnixEpoch + static_cast<u64>(since_unix.count());
}

std::atomic<const Clock::HostTimeSource*> g_host_source{nullptr};

u64 SteadyNanos() {
  const Clock::HostTimeSource* source = g_host_source.load(std::memory_order_acquire);
  return source ? source->steady_nanos() : RealSteadyNanos();
}
u64 HostSystemTime() {
  const Clock::HostTimeSource* source = g_host_source.load(std::memory_order_acquire);
  return source ? source->system_time() : RealSystemTime();
}

// Guest elapsed time is elapsed_at_epoch + (host steady now - epoch) * scalar. Each setting change
// starts a new epoch at the current readings, so readings stay continuous.
struct Settings {
  u64 epoch_nanos;           // host steady time the epoch began
  u64 elapsed_at_epoch;      // guest nanoseconds since the clock started, at the epoch
  u64 ticks_at_epoch;        // guest ticks at the epoch
  u64 system_time_at_epoch;  // guest system time (100 ns) at the epoch
  u64 tick_frequency;
  double scalar;
};

// Readers take a consistent copy without a lock (sequence counter); writers serialise on a mutex.
class ClockState {
 public:
  ClockState() {
    const u64 now = SteadyNanos();
    Store({now, 0, 0, HostSystemTime(), kDefaultTickFrequency, 1.0});
  }

  // No fences (TSan does not model them): acquire loads of the fields keep the second sequence
  // read after them, and the writer's release stores keep them after its first sequence write.
  Settings Load() const noexcept {
    for (;;) {
      const u32 before = sequence_.load(std::memory_order_acquire);
      if (before & 1) continue;  // a writer is in the middle
      Settings s{epoch_nanos_.load(std::memory_order_acquire),
                 elapsed_at_epoch_.load(std::memory_order_acquire),
                 ticks_at_epoch_.load(std::memory_order_acquire),
                 system_time_at_epoch_.load(std::memory_order_acquire),
                 tick_frequency_.load(std::memory_order_acquire),
                 std::bit_cast<double>(scalar_bits_.load(std::memory_order_acquire))};
      if (sequence_.load(std::memory_order_relaxed) == before) return s;
    }
  }

  // Starts a new epoch at the current readings and lets `change` alter the settings.
  template <typename Change>
  void Update(Change change) {
    std::lock_guard lock(writer_);
    const u64 now = SteadyNanos();
    Settings s = Load();
    const u64 elapsed = GuestElapsed(s, now);
    s.ticks_at_epoch = Ticks(s, elapsed);
    s.system_time_at_epoch = SystemTime(s, elapsed);
    s.elapsed_at_epoch = elapsed;
    s.epoch_nanos = now;
    change(s);
    Store(s);
  }

  static u64 GuestElapsed(const Settings& s, u64 steady_now) noexcept {
    const u64 host = steady_now > s.epoch_nanos ? steady_now - s.epoch_nanos : 0;
    if (s.scalar == 1.0) return s.elapsed_at_epoch + host;
    return s.elapsed_at_epoch + static_cast<u64>(static_cast<double>(host) * s.scalar);
  }
  static u64 Ticks(const Settings& s, u64 elapsed) noexcept {
    const auto nanos = static_cast<unsigned __int128>(elapsed - s.elapsed_at_epoch);
    return s.ticks_at_epoch + static_cast<u64>(nanos * s.tick_frequency / kNanosPerSecond);
  }
  static u64 SystemTime(const Settings& s, u64 elapsed) noexcept {
    return s.system_time_at_epoch + (elapsed - s.elapsed_at_epoch) / 100;
  }

 private:
  void Store(const Settings& s) noexcept {
    const u32 sequence = sequence_.load(std::memory_order_relaxed);
    sequence_.store(sequence + 1, std::memory_order_relaxed);
    epoch_nanos_.store(s.epoch_nanos, std::memory_order_release);
    elapsed_at_epoch_.store(s.elapsed_at_epoch, std::memory_order_release);
    ticks_at_epoch_.store(s.ticks_at_epoch, std::memory_order_release);
    system_time_at_epoch_.store(s.system_time_at_epoch, std::memory_order_release);
    tick_frequency_.store(s.tick_frequency, std::memory_order_release);
    scalar_bits_.store(std::bit_cast<u64>(s.scalar), std::memory_order_release);
    sequence_.store(sequence + 2, std::memory_order_release);
  }

  std::mutex writer_;
  std::atomic<u32> sequence_{0};
  std::atomic<u64> epoch_nanos_{0}, elapsed_at_epoch_{0}, ticks_at_epoch_{0}, system_time_at_epoch_{0};
  std::atomic<u64> tick_frequency_{0}, scalar_bits_{0};
};

ClockState& State() {
  static ClockState state;  // the clock starts on first use
  return state;
}

struct Reading {
  Settings settings;
  u64 elapsed;
};
Reading Now() {
  ClockState& state = State();
  const Settings s = state.Load();
  return {s, ClockState::GuestElapsed(s, SteadyNanos())};
}

// Host time for a guest duration: rounded up, and at most `limit`.
u64 ScaleDuration(u64 guest, double scalar, u64 limit) noexcept {
  if (scalar == 1.0) return guest < limit ? guest : limit;
  const double host = std::ceil(static_cast<double>(guest) / scalar);
  return host >= static_cast<double>(limit) ? limit : static_cast<u64>(host);
}

}  // namespace

u64 Clock::QueryHostSystemTime() noexcept { return HostSystemTime(); }

bool Clock::SetGuestTickFrequency(u64 ticks_per_second) noexcept {
  if (ticks_per_second == 0) return false;
  State().Update([&](Settings& s) { s.tick_frequency = ticks_per_second; });
  return true;
}

u64 Clock::GetGuestTickFrequency() noexcept { return State().Load().tick_frequency; }

void Clock::SetGuestSystemTimeBase(u64 filetime) noexcept {
  State().Update([&](Settings& s) { s.system_time_at_epoch = filetime; });
}

bool Clock::SetGuestTimeScalar(double scalar) noexcept {
  if (!std::isfinite(scalar) || scalar <= 0.0) return false;
  State().Update([&](Settings& s) { s.scalar = scalar; });
  return true;
}

double Clock::GetGuestTimeScalar() noexcept { return State().Load().scalar; }

u64 Clock::QueryGuestTickCount() noexcept {
  const Reading r = Now();
  return ClockState::Ticks(r.settings, r.elapsed);
}

u64 Clock::QueryGuestSystemTime() noexcept {
  const Reading r = Now();
  return ClockState::SystemTime(r.settings, r.elapsed);
}

u64 Clock::QueryGuestUptime() noexcept { return Now().elapsed / 100; }

u64 Clock::GetGuestUptimeMillis() noexcept { return Now().elapsed / 1'000'000; }

u32 Clock::ScaleGuestDurationMillis(u32 guest_millis) noexcept {
  constexpr u32 kInfinite = 0xFFFFFFFF;
  if (guest_millis == kInfinite) return kInfinite;
  return static_cast<u32>(ScaleDuration(guest_millis, GetGuestTimeScalar(), kInfinite - 1));
}

s64 Clock::ScaleGuestDurationFileTime(s64 guest_time) noexcept {
  if (guest_time >= 0) return guest_time;
  const u64 duration = u64{0} - static_cast<u64>(guest_time);  // INT64_MIN included
  constexpr u64 kLimit = static_cast<u64>(std::numeric_limits<s64>::max());
  return -static_cast<s64>(ScaleDuration(duration, GetGuestTimeScalar(), kLimit));
}

void Clock::SetHostTimeSource(const HostTimeSource* source) noexcept {
  ClockState& state = State();
  g_host_source.store(source, std::memory_order_release);
  state.Update([](Settings&) {});  // a new epoch on the new source's origin
}

}  // namespace kiv
