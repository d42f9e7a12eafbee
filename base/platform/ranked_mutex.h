#pragma once
// Ranked locks. The registries, tables and queues that several threads share are guarded by ranked
// mutexes, taken in ascending rank; each thread keeps the ranks it holds on a small stack, and
// debug builds (KIV_DEBUG) check every new rank against the ones held.
#include <atomic>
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

// A reader/writer lock with a rank byte, ranked like RankedMutex (both lock forms push the rank
// first and pop it before release). Readers write no shared word: each marks itself in a reader
// slot of its own cache line (threads are spread over the slots), so look-ups on many threads do
// not contend. A writer raises its flag, which turns new readers away, and waits for the slots to
// drain; readers turned away sleep until the writer is done. Neither form may be taken again by a
// thread that holds the lock (a second shared hold waits behind a waiting writer).
class RankedSharedMutex {
 public:
  explicit RankedSharedMutex(LockRank rank) noexcept : rank_(rank) {}
  RankedSharedMutex(const RankedSharedMutex&) = delete;
  RankedSharedMutex& operator=(const RankedSharedMutex&) = delete;

  void lock();
  void unlock() noexcept;
  void lock_shared() noexcept;
  void unlock_shared() noexcept;
  LockRank rank() const noexcept { return rank_; }

  static constexpr u32 kReaderSlots = 64;

 private:
  struct alignas(64) ReaderSlot {
    std::atomic<u32> readers{0};
  };
  // 0 free; kWriterHeld while a writer holds or claims the lock; kWriterHeldWithSleepers once a
  // turned-away reader sleeps on the word.
  static constexpr u32 kWriterHeld = 1;
  static constexpr u32 kWriterHeldWithSleepers = 2;

  ReaderSlot slots_[kReaderSlots];
  alignas(64) std::atomic<u32> writer_{0};
  std::mutex writers_;  // one writer at a time
  LockRank rank_;
};

}  // namespace kiv::platform
