/*
 * Looks for a tracing process in procfs and raises a trap for it. The status is read anew for each
 * real query, so a debugger that attaches or detaches later is noticed.
 */
#include "base/platform/debugger.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <atomic>

namespace kiv::platform {
namespace {

// A third value beside 0 and 1, so one atomic byte holds unset, false and true.
constexpr u8 kNotForced = 0xFF;
std::atomic<u8> g_forced_answer{kNotForced};
std::atomic<u64> g_break_count{0};

// The "TracerPid:" line of /proc/self/status: a non-zero id names the tracing process.
bool TracerAttached() noexcept {
  std::FILE* status = std::fopen("/proc/self/status", "re");
  // An unreadable status counts as no tracer, which keeps Break from raising.
  if (status == nullptr) return false;
  char line[256];
  bool attached = false;
  while (std::fgets(line, sizeof(line), status) != nullptr) {
    static constexpr char kKey[] = "TracerPid:";
    if (std::strncmp(line, kKey, sizeof(kKey) - 1) == 0) {
      // strtol skips the blank after the colon; id 0 means untraced, 1234 traced.
      attached = std::strtol(line + sizeof(kKey) - 1, nullptr, 10) != 0;
      break;
    }
  }
  std::fclose(status);
  return attached;
}

}  // namespace

bool IsDebuggerAttached() noexcept {
  const u8 forced = g_forced_answer.load(std::memory_order_acquire);
  if (forced != kNotForced) return forced != 0;
  return TracerAttached();
}

void Break() noexcept {
  // Counted before the tracer check, so calls that raise nothing count too.
  g_break_count.fetch_add(1, std::memory_order_relaxed);
  if (TracerAttached()) std::raise(SIGTRAP);
}

void SetDebuggerAttachedForTesting(std::optional<bool> attached) noexcept {
  g_forced_answer.store(attached ? static_cast<u8>(*attached) : kNotForced, std::memory_order_release);
}

u64 GetBreakCountForTesting() noexcept { return g_break_count.load(std::memory_order_relaxed); }

}  // namespace kiv::platform
