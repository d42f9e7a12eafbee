#include "base/platform/ranked_mutex.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "base/log.h"

namespace kiv::platform {
namespace {

log::LogCategory g_lock_log{"platform", "Platform library checks"};

// Fixed per thread: taking a lock never allocates. Entries stay in ascending order because every
// push is checked (debug) and a pop only removes entries. Initial-exec TLS, because the fault
// handler takes a ranked lock and a first access in a library loaded with dlopen could allocate.
struct HeldRanks {
  u8 ranks[kMaxHeldLockRanks];
  u32 count;
};
thread_local constinit HeldRanks t_held __attribute__((tls_model("initial-exec"))){};

// Formats on the stack: the failing thread may be deep inside an allocation.
template <typename... Args>
[[noreturn]] void LockCheckFailed(fmt::format_string<Args...> format, Args... args) noexcept {
  char text[128];
  const auto out = fmt::format_to_n(text, sizeof(text), fmt::runtime(fmt::string_view(format)), args...);
  log::Fatal(g_lock_log, std::string_view(text, std::min(out.size, sizeof(text))));
}

}  // namespace

void PushLockRank(LockRank rank) noexcept {
  HeldRanks& held = t_held;
  const u8 value = static_cast<u8>(rank);
  if (held.count == kMaxHeldLockRanks) {
    LockCheckFailed("check failed: more than {} ranked locks held, taking rank {}", kMaxHeldLockRanks, value);
  }
#if KIV_DEBUG
  if (held.count != 0) {
    const u8 top = held.ranks[held.count - 1];
    if (!IsLockRankAllowed(static_cast<LockRank>(top), rank)) {
      LockCheckFailed("check failed: lock rank {} taken while holding rank {}", value, top);
    }
  }
#endif
  held.ranks[held.count++] = value;
}

bool PopLockRank(LockRank rank) noexcept {
  HeldRanks& held = t_held;
  const u8 value = static_cast<u8>(rank);
  for (u32 i = held.count; i-- > 0;) {
    if (held.ranks[i] != value) continue;
    for (u32 j = i + 1; j < held.count; ++j) held.ranks[j - 1] = held.ranks[j];
    --held.count;
    return true;
  }
  return false;
}

u32 HeldLockRankCount() noexcept { return t_held.count; }

void RankedMutex::lock() {
  PushLockRank(rank_);
  try {
    mutex_.lock();
  } catch (...) {
    (void)PopLockRank(rank_);
    throw;
  }
}

void RankedMutex::unlock() noexcept {
  if (!PopLockRank(rank_)) {
    LockCheckFailed("check failed: a lock of rank {} released by a thread that does not hold it",
                    static_cast<u8>(rank_));
  }
  mutex_.unlock();
}

}  // namespace kiv::platform
