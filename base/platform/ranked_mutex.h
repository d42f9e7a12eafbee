#pragma once
// Ranked locks. The registries, tables and queues that several threads share are guarded by ranked
// mutexes, taken in ascending rank; each thread keeps the ranks it holds on a small stack, and
// debug builds (KIV_DEBUG) check every new rank against the ones held.
#include <mutex>

#include "base/types.h"

namespace kiv::platform {

enum class LockRank : u8 {
  kFunctionDispatcherInterrupts = 1,
  kGuestHeaderMap = 2,  // the object table's guest-header map
  kModuleLoader = 2,
  kObjectTable = 3,
  kObjectNames = 4,
  kThreadMap = 5,
  kModuleRegistry = 6,
  kAudioClientBridge = 7,
  kDpcQueue = 8,
  kLeaf = 255,  // no ranked lock is taken under a leaf (plain mutexes may be)
};

// Whether a thread holding `held` (its highest rank) may take `next`: ranks never descend, and
// no ranked lock is taken under a leaf lock. Equal ranks are allowed (two rank-2 locks may nest).
constexpr bool IsLockRankAllowed(LockRank held, LockRank next) noexcept {
  return held != LockRank::kLeaf && static_cast<u8>(next) >= static_cast<u8>(held);
}

// The deepest nesting of ranked locks one thread may hold.
inline constexpr u32 kMaxHeldLockRanks = 32;

// Records that the calling thread is about to take a lock of this rank. Overflowing the stack, or
// (debug builds) taking a rank that IsLockRankAllowed refuses, is a fatal check.
void PushLockRank(LockRank rank) noexcept;

// Forgets the most recently pushed entry of this rank on the calling thread's stack (locks may be
// released out of order). False when the thread holds no lock of this rank.
[[nodiscard]] bool PopLockRank(LockRank rank) noexcept;

// How many ranked locks the calling thread holds.
u32 HeldLockRankCount() noexcept;

// A mutex followed by its rank byte. Lock: push the rank, then lock the mutex. Unlock: pop the
// rank, then unlock the mutex; a failed pop ends the process.
class RankedMutex {
 public:
  explicit constexpr RankedMutex(LockRank rank) noexcept : rank_(rank) {}
  RankedMutex(const RankedMutex&) = delete;
  RankedMutex& operator=(const RankedMutex&) = delete;

  void lock();
  void unlock() noexcept;
  LockRank rank() const noexcept { return rank_; }

 private:
  std::mutex mutex_;
  LockRank rank_;
};

}  // namespace kiv::platform
