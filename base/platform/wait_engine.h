#pragma once
// Internals of the wait engine shared by the object kinds, the waits and the threads. Not for use
// outside base/platform.
//
// Every thread has one Waiter. A wait arms the waiter's state word, links one WaitBlock per object
// into the objects' waiter lists and sleeps on the state word. A signaller that can hand an object
// to a waiter first takes the object for it, then claims the waiter with one compare-and-swap of
// the state word (only one claim can win), unlinks the block and wakes the futex. A waiter that
// times out or is alerted claims itself the same way, so every wait ends exactly once.
#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "base/platform/wait_handle.h"
#include "base/types.h"

namespace kiv::platform {
class Mutant;
}

namespace kiv::platform::detail {

// Waiter state word. Values below kIdle are a claim by a signaller: the index of the object that
// satisfied the wait, with kAbandonedBit when a mutant was taken abandoned.
inline constexpr u32 kIdle = 0x8000'0000;
inline constexpr u32 kArmed = 0x8000'0001;
inline constexpr u32 kArmedAlertable = 0x8000'0002;
inline constexpr u32 kAlerted = 0x8000'0003;
inline constexpr u32 kTimedOut = 0x8000'0004;
inline constexpr u32 kAbandonedBit = 0x4000'0000;
inline constexpr u32 kIndexMask = 0xFFFF;

inline bool IsArmed(u32 state) { return state == kArmed || state == kArmedAlertable; }
inline bool IsClaimed(u32 state) { return state < kIdle; }

struct WaitBlock {
  WaitBlock* next = nullptr;
  WaitBlock* prev = nullptr;
  Waiter* waiter = nullptr;
  WaitHandle* object = nullptr;
  u16 index = 0;
  bool wait_all = false;
  bool linked = false;
};

struct alignas(64) Waiter {
  std::atomic<u32> state{kIdle};
  // Set by a queued host callback; stays set until an alertable wait or sleep runs the callbacks.
  std::atomic<bool> alert_pending{false};
  // Set while the thread sleeps in WaitSockets, so an alert also writes to the event descriptor.
  std::atomic<bool> in_socket_wait{false};
  int event_fd = -1;

  std::mutex callbacks_lock;
  std::vector<std::function<void()>> callbacks;

  // Mutants this thread owns, abandoned when it ends.
  std::mutex owned_lock;
  Mutant* owned_mutants = nullptr;

  u32 block_count = 0;
  WaitBlock blocks[kMaximumWaitObjects + 1];

  Waiter* next_free = nullptr;

  // Claims this waiter for `value` when it is still armed. Only one claim of a wait succeeds.
  bool Claim(u32 value) noexcept {
    u32 current = state.load(std::memory_order_acquire);
    while (IsArmed(current)) {
      if (state.compare_exchange_weak(current, value, std::memory_order_acq_rel, std::memory_order_acquire)) {
        return true;
      }
    }
    return false;
  }
};

// The calling thread's waiter, made on first use and returned to a pool when the thread ends (after
// its owned mutants are abandoned). Pooled waiters are never freed, so a late futex wake aimed at
// a thread that has just left its wait can at worst wake a later wait spuriously.
Waiter& CurrentWaiter() noexcept;

// Ends the calling thread's use of its waiter now (threads created by Thread::Create do it before
// they signal their end): abandons owned mutants and returns the waiter to the pool.
void ReleaseCurrentWaiter() noexcept;

// Queues a host callback to the thread of `waiter` and alerts its alertable wait, if any.
void QueueCallback(Waiter& waiter, std::function<void()> callback);

// Runs and clears the callbacks queued to the calling thread.
void RunQueuedCallbacks(Waiter& waiter);

// The engine-wide lock: taken only where a wait needs an atomic view of several objects.
std::mutex& EngineLock() noexcept;

}  // namespace kiv::platform::detail
