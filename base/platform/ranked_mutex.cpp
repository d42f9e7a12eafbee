#include "base/platform/ranked_mutex.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include <sched.h>

#include <climits>

#include "base/log.h"
#include "base/platform/futex.h"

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

// Reader slot of the calling thread: threads take the slots in turn, so up to kReaderSlots threads
// each write only a cache line of their own. 0 until first use.
std::atomic<u32> g_next_reader_slot{0};
thread_local constinit u32 t_reader_slot __attribute__((tls_model("initial-exec"))) = 0;

u32 ReaderSlotIndex() noexcept {
  u32 slot = t_reader_slot;
  if (slot == 0) [[unlikely]] {
    slot = g_next_reader_slot.fetch_add(1, std::memory_order_relaxed) % RankedSharedMutex::kReaderSlots + 1;
    t_reader_slot = slot;
  }
  return slot - 1;
}

// Formats on the stack: the failing thread may be deep inside an allocation.
template <typename... Args>
[[noreturn]] void LockCheckFailed(fmt::format_string<Args...> format, Args... args) noexcept {
  char text[128];
  const auto out = fmt::format_to_n(text, sizeof(text), fmt::runtime(fmt::string_view(format)), args...);
  log::Fatal(g_lock_log, std::string_view(text, std::min(out.size, sizeof(text))));
}

// The bodies of PushLockRank and PopLockRank, inlined into the locks of this file (a call to the
// exported functions would go through the PLT).
[[gnu::always_inline]] inline void PushRank(LockRank rank) noexcept {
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

[[gnu::always_inline]] inline bool PopRank(LockRank rank) noexcept {
  HeldRanks& held = t_held;
  const u8 value = static_cast<u8>(rank);
  if (held.count != 0 && held.ranks[held.count - 1] == value) [[likely]] {  // released in order
    --held.count;
    return true;
  }
  for (u32 i = held.count; i-- > 0;) {
    if (held.ranks[i] != value) continue;
    for (u32 j = i + 1; j < held.count; ++j) held.ranks[j - 1] = held.ranks[j];
    --held.count;
    return true;
  }
  return false;
}

// The pop of a lock's release: releasing a rank the thread does not hold ends the process.
[[gnu::always_inline]] inline void PopHeldRank(LockRank rank) noexcept {
  if (!PopRank(rank)) [[unlikely]] {
    LockCheckFailed("check failed: a lock of rank {} released by a thread that does not hold it", static_cast<u8>(rank));
  }
}

}  // namespace

void PushLockRank(LockRank rank) noexcept { PushRank(rank); }
bool PopLockRank(LockRank rank) noexcept { return PopRank(rank); }

u32 HeldLockRankCount() noexcept { return t_held.count; }

void RankedMutex::lock() {
  PushRank(rank_);
  try {
    mutex_.lock();
  } catch (...) {
    (void)PopRank(rank_);
    throw;
  }
}

void RankedMutex::unlock() noexcept {
  PopHeldRank(rank_);
  mutex_.unlock();
}

void RankedSharedMutex::lock() {
  PushRank(rank_);
  try {
    writers_.lock();
  } catch (...) {
    (void)PopRank(rank_);
    throw;
  }
  writer_.store(kWriterHeld, std::memory_order_seq_cst);
  // Readers that marked themselves before the flag was raised finish their short look-ups.
  for (ReaderSlot& slot : slots_) {
    for (u32 spins = 0; slot.readers.load(std::memory_order_seq_cst) != 0; ++spins) {
      if (spins < 64) {
        __builtin_ia32_pause();
      } else {
        sched_yield();
      }
    }
  }
}

void RankedSharedMutex::unlock() noexcept {
  PopHeldRank(rank_);
  if (writer_.exchange(0, std::memory_order_seq_cst) == kWriterHeldWithSleepers) {
    detail::FutexWake(writer_, INT_MAX);
  }
  writers_.unlock();
}

void RankedSharedMutex::lock_shared() noexcept {
  PushRank(rank_);
  std::atomic<u32>& readers = slots_[ReaderSlotIndex()].readers;
  for (;;) {
    readers.fetch_add(1, std::memory_order_seq_cst);
    if (writer_.load(std::memory_order_seq_cst) == 0) [[likely]] return;
    readers.fetch_sub(1, std::memory_order_seq_cst);
    u32 state = writer_.load(std::memory_order_acquire);
    while (state != 0) {
      if (state == kWriterHeldWithSleepers ||
          writer_.compare_exchange_weak(state, kWriterHeldWithSleepers, std::memory_order_acquire)) {
        detail::FutexWait(writer_, kWriterHeldWithSleepers, nullptr);
      }
      state = writer_.load(std::memory_order_acquire);
    }
  }
}

void RankedSharedMutex::unlock_shared() noexcept {
  PopHeldRank(rank_);
  slots_[ReaderSlotIndex()].readers.fetch_sub(1, std::memory_order_seq_cst);
}

}  // namespace kiv::platform
