#include "base/platform/wait.h"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/platform/futex.h"
#include "base/platform/mutant.h"
#include "base/platform/wait_engine.h"

namespace kiv::platform {
namespace detail {

using Clock = std::chrono::steady_clock;

// Static helpers with access to the objects' waiter lists.
struct Engine {
  static void Link(WaitHandle& object, WaitBlock& block) noexcept {
    block.prev = object.tail_;
    block.next = nullptr;
    (object.tail_ ? object.tail_->next : object.head_) = &block;
    object.tail_ = &block;
    block.linked = true;
    if (block.wait_all) ++object.wait_all_count_;
    // Sequentially consistent with the signallers' state store then count load: either the
    // signaller sees this block, or the waiter's TryAcquire after linking sees the signal.
    object.waiter_count_.fetch_add(1, std::memory_order_seq_cst);
  }

  static void Unlink(WaitHandle& object, WaitBlock& block) noexcept {
    (block.prev ? block.prev->next : object.head_) = block.next;
    (block.next ? block.next->prev : object.tail_) = block.prev;
    block.next = block.prev = nullptr;
    block.linked = false;
    if (block.wait_all) --object.wait_all_count_;
    object.waiter_count_.fetch_sub(1, std::memory_order_relaxed);
  }

  // Unlinks the blocks a wait left behind, each under its object's lock. A block that a signaller
  // claimed the waiter through was unlinked by that signaller (before the claim), so it is skipped
  // without touching its object.
  static void UnlinkRemaining(Waiter& waiter, std::optional<u32> claimed_index) noexcept {
    for (u32 i = 0; i < waiter.block_count; ++i) {
      WaitBlock& block = waiter.blocks[i];
      if (claimed_index && *claimed_index == i && !block.wait_all) continue;
      std::lock_guard lock(block.object->lock_);
      if (block.linked) Unlink(*block.object, block);
    }
  }

  // Takes every object of a wait-all, or none. The caller holds the engine lock and every lock.
  static bool TryAcquireAll(Waiter& waiter, bool (&abandoned)[kMaximumWaitObjects], bool& any_abandoned) noexcept {
    any_abandoned = false;
    for (u32 i = 0; i < waiter.block_count; ++i) {
      if (!waiter.blocks[i].object->TryAcquire(waiter, abandoned[i])) {
        while (i-- > 0) waiter.blocks[i].object->UndoAcquire(waiter, abandoned[i]);
        return false;
      }
      any_abandoned |= abandoned[i];
    }
    return true;
  }

  // Object locks are nested only under the engine lock, always in ascending address order, so the
  // lock graph stays acyclic (and ThreadSanitizer agrees). A lock below one already held is taken
  // with try_lock: its holder is never an engine-lock holder and never waits while holding it.
  static void LockSorted(WaitHandle* const* objects, u32 count, const WaitHandle* held) noexcept {
    WaitHandle* sorted[kMaximumWaitObjects];
    std::copy_n(objects, count, sorted);
    std::sort(sorted, sorted + count, std::less<WaitHandle*>());
    for (u32 i = 0; i < count; ++i) {
      WaitHandle* object = sorted[i];
      if (object == held) continue;
      if (held && std::less<const WaitHandle*>()(object, held)) {
        while (!object->lock_.try_lock()) sched_yield();
      } else {
        object->lock_.lock();
      }
    }
  }
  static void UnlockAll(WaitHandle* const* objects, u32 count, const WaitHandle* held) noexcept {
    for (u32 i = 0; i < count; ++i) {
      if (objects[i] != held) objects[i]->lock_.unlock();
    }
  }

  // Waiters claimed under an object lock, woken once it is released.
  struct WakeList {
    Waiter* waiters[32];
    size_t count = 0;
    void Add(Waiter& waiter) noexcept {
      if (count == std::size(waiters)) Flush();
      waiters[count++] = &waiter;
    }
    void Flush() noexcept {
      for (size_t i = 0; i < count; ++i) FutexWake(waiters[i]->state, 1);
      count = 0;
    }
  };

  // Satisfies a wait-all waiter that has a block on `object` when all its objects are available.
  // The caller holds the engine lock and `object`'s lock. Everything read from the waiter is read
  // before the claim: once claimed, the waiter may return and reuse its blocks.
  static bool ServeWaitAll(WaitHandle& object, Waiter& waiter) noexcept {
    const u32 count = waiter.block_count;
    WaitHandle* objects[kMaximumWaitObjects] = {};
    for (u32 i = 0; i < count; ++i) objects[i] = waiter.blocks[i].object;
    LockSorted(objects, count, &object);
    bool abandoned[kMaximumWaitObjects];
    bool any_abandoned = false;
    bool served = false;
    if (TryAcquireAll(waiter, abandoned, any_abandoned)) {
      for (u32 i = 0; i < count; ++i) {
        WaitBlock& block = waiter.blocks[i];
        if (block.linked) Unlink(*objects[i], block);
      }
      if (waiter.Claim(any_abandoned ? kAbandonedBit : 0)) {
        served = true;
      } else {
        for (u32 i = count; i-- > 0;) objects[i]->UndoAcquire(waiter, abandoned[i]);
      }
    }
    UnlockAll(objects, count, &object);
    return served;
  }

  // Hands the object to its waiters in arrival order while it has something to hand out. The
  // caller holds the object's lock, and the engine lock when wait-all blocks are linked.
  static void ServeWaiters(WaitHandle& object, WakeList& wake) noexcept {
    for (WaitBlock* block = object.head_; block;) {
      WaitBlock* next = block->next;
      Waiter& waiter = *block->waiter;
      if (!IsArmed(waiter.state.load(std::memory_order_acquire))) {
        block = next;
        continue;
      }
      if (!block->wait_all) {
        bool abandoned = false;
        if (!object.TryAcquire(waiter, abandoned)) return;  // nothing left to hand out
        // Unlink before the claim: once claimed, the waiter may reuse the block at once. A waiter
        // that is not claimed here is ending on its own and skips the unlinked block.
        Unlink(object, *block);
        if (waiter.Claim(block->index | (abandoned ? kAbandonedBit : 0))) {
          wake.Add(waiter);
        } else {
          object.UndoAcquire(waiter, abandoned);
        }
      } else if (ServeWaitAll(object, waiter)) {
        wake.Add(waiter);
      }
      block = next;
    }
  }

  template <typename Body>
  static void WithServingLocks(WaitHandle& object, Body&& body) noexcept {
    WakeList wake;
    {
      std::unique_lock lock(object.lock_);
      if (object.wait_all_count_ == 0) {
        body(wake);
      } else {
        // Wait-all waiters need the engine lock, which is taken before any object lock.
        lock.unlock();
        std::lock_guard engine(EngineLock());
        lock.lock();
        body(wake);
      }
    }
    wake.Flush();
  }

  static void Serve(WaitHandle& object) noexcept {
    WithServingLocks(object, [&](WakeList& wake) { ServeWaiters(object, wake); });
  }

  static void Pulse(WaitHandle& object, std::atomic<u32>& state, u32 on, u32 off) noexcept {
    WithServingLocks(object, [&](WakeList& wake) {
      state.store(on, std::memory_order_seq_cst);
      ServeWaiters(object, wake);
      state.store(off, std::memory_order_seq_cst);
    });
  }

  static bool MayBeAvailable(const WaitHandle& object) noexcept {
    return !object.probe_ || object.probe_->load(std::memory_order_relaxed) != 0;
  }
  static bool Try(WaitHandle& object, Waiter& waiter, bool& abandoned) noexcept {
    return MayBeAvailable(object) && object.TryAcquire(waiter, abandoned);
  }
  static void Undo(WaitHandle& object, Waiter& waiter, bool abandoned) noexcept {
    object.UndoAcquire(waiter, abandoned);
  }
  static void After(WaitHandle& object, Waiter& waiter) noexcept { object.AfterAcquire(waiter); }
  static bool SignalFor(WaitHandle& object) noexcept { return object.SignalForWait(); }

  static bool HasWaiters(const WaitHandle& object) noexcept {
    return object.waiter_count_.load(std::memory_order_seq_cst) != 0;
  }

  // A lock-free try can see an object that a wait elsewhere holds only for a moment: a wait-all
  // that took it and then found another object unavailable, a waiter claimed by someone else before
  // it could be served. Those take and give back under the object's lock, so a poll that found
  // nothing tries once more under it.
  static bool TryLocked(WaitHandle& object, Waiter& waiter, bool& abandoned) noexcept {
    std::lock_guard lock(object.lock_);
    return object.TryAcquire(waiter, abandoned);
  }

  static void InitBlock(Waiter& waiter, u32 index, WaitHandle* object, bool wait_all) noexcept {
    WaitBlock& block = waiter.blocks[index];
    block.next = block.prev = nullptr;
    block.waiter = &waiter;
    block.object = object;
    block.index = static_cast<u16>(index);
    block.wait_all = wait_all;
    block.linked = false;
  }

  // Links a wait-any block and takes the object at once when it is available (linking first, so
  // a signal that comes between is seen either way). Returns true when the wait ended: claimed by
  // this thread for the object, or already claimed by a signaller of an earlier object.
  static bool LinkAny(Waiter& waiter, u32 index) noexcept {
    WaitBlock& block = waiter.blocks[index];
    WaitHandle& object = *block.object;
    std::lock_guard lock(object.lock_);
    Link(object, block);
    bool abandoned = false;
    if (!object.TryAcquire(waiter, abandoned)) return false;
    Unlink(object, block);
    if (!waiter.Claim(index | (abandoned ? kAbandonedBit : 0))) object.UndoAcquire(waiter, abandoned);
    return true;
  }
};

// Sleeps until the wait is claimed, claiming it for a time-out when the deadline passes.
u32 SleepUntilClaimed(Waiter& waiter, const Clock::time_point* deadline) noexcept {
  for (;;) {
    const u32 state = waiter.state.load(std::memory_order_acquire);
    if (!IsArmed(state)) return state;
    if (deadline && Clock::now() >= *deadline) {
      if (waiter.Claim(kTimedOut)) return kTimedOut;
      continue;
    }
    FutexWait(waiter.state, state, deadline);
  }
}

void ArmWait(Waiter& waiter, bool alertable) noexcept {
  waiter.state.store(alertable ? kArmedAlertable : kArmed, std::memory_order_seq_cst);
}

// An alert queued before the wait was armed is seen here; one queued later claims the wait itself.
void CheckAlertAfterArming(Waiter& waiter, bool alertable) noexcept {
  if (alertable && waiter.alert_pending.load(std::memory_order_seq_cst)) waiter.Claim(kAlerted);
}

std::optional<Clock::time_point> DeadlineFor(u32 milliseconds) {
  if (milliseconds == kInfinite) return std::nullopt;
  return Clock::now() + std::chrono::milliseconds(milliseconds);
}

struct WaiterHolder {
  Waiter* waiter = nullptr;
  ~WaiterHolder() { Release(); }
  void Release() noexcept;
};

namespace {

// Pool of waiters. Waiters are never freed (see CurrentWaiter).
std::mutex g_pool_lock;
Waiter* g_free_waiters = nullptr;

thread_local WaiterHolder t_waiter;

}  // namespace

void WaiterHolder::Release() noexcept {
  Waiter* w = waiter;
  if (!w) return;
  // Abandon what this thread still owns; the next taker of each gets kAbandoned.
  for (;;) {
    std::unique_lock lock(w->owned_lock);
    Mutant* mutant = w->owned_mutants;
    if (!mutant) break;
    mutant->Abandon(lock);  // under the lock, so another thread cannot destroy it first
  }
  {
    std::lock_guard lock(w->callbacks_lock);
    w->callbacks.clear();
    w->alert_pending.store(false, std::memory_order_relaxed);
  }
  if (w->event_fd >= 0) {
    close(w->event_fd);
    w->event_fd = -1;
  }
  w->state.store(kIdle, std::memory_order_relaxed);
  waiter = nullptr;
  std::lock_guard lock(g_pool_lock);
  w->next_free = g_free_waiters;
  g_free_waiters = w;
}

Waiter& CurrentWaiter() noexcept {
  if (Waiter* w = t_waiter.waiter) return *w;
  Waiter* w = nullptr;
  {
    std::lock_guard lock(g_pool_lock);
    if (g_free_waiters) {
      w = g_free_waiters;
      g_free_waiters = w->next_free;
      w->next_free = nullptr;
    }
  }
  if (!w) w = new Waiter();
  t_waiter.waiter = w;
  return *w;
}

void ReleaseCurrentWaiter() noexcept { t_waiter.Release(); }

std::mutex& EngineLock() noexcept {
  static std::mutex lock;
  return lock;
}

void RunQueuedCallbacks(Waiter& waiter) {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(waiter.callbacks_lock);
    callbacks.swap(waiter.callbacks);
    waiter.alert_pending.store(false, std::memory_order_seq_cst);
  }
  for (auto& callback : callbacks) {
    if (callback) callback();
  }
}

void AlertSocketWait(Waiter& waiter) noexcept;  // wait_sockets.cpp

void QueueCallback(Waiter& waiter, std::function<void()> callback) {
  {
    std::lock_guard lock(waiter.callbacks_lock);
    waiter.callbacks.push_back(std::move(callback));
    waiter.alert_pending.store(true, std::memory_order_seq_cst);
  }
  // Only an alertable wait ends; a non-alertable one keeps the mark for the next alertable wait.
  u32 expected = kArmedAlertable;
  if (waiter.state.compare_exchange_strong(expected, kAlerted, std::memory_order_seq_cst)) {
    FutexWake(waiter.state, 1);
  }
  if (waiter.in_socket_wait.load(std::memory_order_seq_cst)) AlertSocketWait(waiter);
}

}  // namespace detail

using detail::Clock;
using detail::Engine;
using detail::Waiter;

WaitHandle::~WaitHandle() = default;

void WaitHandle::WakeWaiters() noexcept {
  if (Engine::HasWaiters(*this)) Engine::Serve(*this);
}

void WaitHandle::PulseWaiters(std::atomic<u32>& state, u32 on, u32 off) noexcept {
  if (!Engine::HasWaiters(*this)) {
    state.store(off, std::memory_order_seq_cst);
    return;
  }
  Engine::Pulse(*this, state, on, off);
}

namespace {

WaitMultipleResult Taken(Waiter& waiter, WaitHandle* const* handles, u32 index, bool abandoned) {
  Engine::After(*handles[index], waiter);
  return {abandoned ? WaitResult::kAbandoned : WaitResult::kSuccess, index};
}

WaitMultipleResult Ended(Waiter& waiter, WaitHandle* const* handles, u32 state) {
  if (state == detail::kAlerted) {
    detail::RunQueuedCallbacks(waiter);
    return {WaitResult::kUserCallback, 0};
  }
  if (state == detail::kTimedOut) return {WaitResult::kTimeout, 0};
  return Taken(waiter, handles, state & detail::kIndexMask, (state & detail::kAbandonedBit) != 0);
}

bool UserCallbacksFirst(Waiter& waiter, bool alertable) {
  if (!alertable || !waiter.alert_pending.load(std::memory_order_seq_cst)) return false;
  detail::RunQueuedCallbacks(waiter);
  return true;
}

// `first_candidate`: objects before it are known to have been unavailable a moment ago.
WaitMultipleResult WaitAny(WaitHandle* const* handles, u32 count, bool alertable, u32 milliseconds,
                           u32 first_candidate = 0) {
  Waiter& waiter = detail::CurrentWaiter();
  if (UserCallbacksFirst(waiter, alertable)) return {WaitResult::kUserCallback, 0};
  // Fast path: an available object is taken without a lock or a system call.
  for (u32 i = first_candidate; i < count; ++i) {
    bool abandoned = false;
    if (Engine::Try(*handles[i], waiter, abandoned)) return Taken(waiter, handles, i, abandoned);
  }
  if (milliseconds == 0) {
    for (u32 i = 0; i < count; ++i) {
      bool abandoned = false;
      if (Engine::TryLocked(*handles[i], waiter, abandoned)) return Taken(waiter, handles, i, abandoned);
    }
    return {WaitResult::kTimeout, 0};
  }
  const auto deadline = detail::DeadlineFor(milliseconds);

  waiter.block_count = 0;
  detail::ArmWait(waiter, alertable);
  for (u32 i = 0; i < count; ++i) {
    Engine::InitBlock(waiter, i, handles[i], false);
    waiter.block_count = i + 1;
    if (Engine::LinkAny(waiter, i)) break;
  }
  detail::CheckAlertAfterArming(waiter, alertable);
  const u32 state = detail::SleepUntilClaimed(waiter, deadline ? &*deadline : nullptr);
  Engine::UnlinkRemaining(waiter, detail::IsClaimed(state) ? std::optional<u32>(state & detail::kIndexMask)
                                                            : std::nullopt);
  return Ended(waiter, handles, state);
}

WaitMultipleResult WaitAll(WaitHandle* const* handles, u32 count, bool alertable, u32 milliseconds) {
  Waiter& waiter = detail::CurrentWaiter();
  if (UserCallbacksFirst(waiter, alertable)) return {WaitResult::kUserCallback, 0};
  const auto deadline = detail::DeadlineFor(milliseconds);
  waiter.block_count = count;
  for (u32 i = 0; i < count; ++i) Engine::InitBlock(waiter, i, handles[i], true);
  {
    std::lock_guard engine(detail::EngineLock());
    Engine::LockSorted(handles, count, nullptr);
    // Linked before the objects are tried, as in LinkAny: a signal that the try misses sees the
    // blocks and serves them once the locks are free. The waiter is armed only after the try, so no
    // signaller claims it through the blocks before then (they need the locks held here anyway).
    for (u32 i = 0; i < count; ++i) Engine::Link(*handles[i], waiter.blocks[i]);
    bool abandoned[kMaximumWaitObjects];
    bool any_abandoned = false;
    const bool taken = Engine::TryAcquireAll(waiter, abandoned, any_abandoned);
    if (taken || milliseconds == 0) {
      for (u32 i = 0; i < count; ++i) Engine::Unlink(*handles[i], waiter.blocks[i]);
      Engine::UnlockAll(handles, count, nullptr);
      if (!taken) return {WaitResult::kTimeout, 0};
      for (u32 i = 0; i < count; ++i) Engine::After(*handles[i], waiter);
      return {any_abandoned ? WaitResult::kAbandoned : WaitResult::kSuccess, 0};
    }
    detail::ArmWait(waiter, alertable);
    Engine::UnlockAll(handles, count, nullptr);
  }
  detail::CheckAlertAfterArming(waiter, alertable);
  const u32 state = detail::SleepUntilClaimed(waiter, deadline ? &*deadline : nullptr);
  if (detail::IsClaimed(state)) {
    // The signaller took every object and unlinked every block.
    for (u32 i = 0; i < count; ++i) Engine::After(*handles[i], waiter);
    return {(state & detail::kAbandonedBit) ? WaitResult::kAbandoned : WaitResult::kSuccess, 0};
  }
  Engine::UnlinkRemaining(waiter, std::nullopt);
  return Ended(waiter, handles, state);
}

}  // namespace

WaitResult Wait(WaitHandle* handle, bool alertable, u32 milliseconds) {
  if (!handle) return WaitResult::kFailed;
  WaitHandle* const handles[1] = {handle};
  return WaitAny(handles, 1, alertable, milliseconds).result;
}

WaitMultipleResult WaitMultiple(std::span<WaitHandle* const> handles, bool wait_all, bool alertable,
                                u32 milliseconds) {
  if (handles.empty() || handles.size() > kMaximumWaitObjects) return {WaitResult::kFailed, 0};
  const u32 count = static_cast<u32>(handles.size());
  if (wait_all) {
    for (size_t i = 0; i < handles.size(); ++i) {
      if (!handles[i]) return {WaitResult::kFailed, 0};
      // A wait-all names each object once: it takes all of them together.
      if (std::find(handles.begin(), handles.begin() + i, handles[i]) != handles.begin() + i) {
        return {WaitResult::kFailed, 0};
      }
    }
    return WaitAll(handles.data(), count, alertable, milliseconds);
  }
  // One pass checks the entries and finds the first object that may be available.
  u32 first_candidate = count;
  for (u32 i = 0; i < count; ++i) {
    if (!handles[i]) return {WaitResult::kFailed, 0};
    if (first_candidate == count && Engine::MayBeAvailable(*handles[i])) first_candidate = i;
  }
  return WaitAny(handles.data(), count, alertable, milliseconds, first_candidate);
}

WaitResult SignalAndWait(WaitHandle* signal, WaitHandle* wait, bool alertable, u32 milliseconds) {
  if (!signal || !wait) return WaitResult::kFailed;
  Waiter& waiter = detail::CurrentWaiter();
  if (UserCallbacksFirst(waiter, alertable)) return WaitResult::kUserCallback;
  WaitHandle* const handles[1] = {wait};
  const auto deadline = detail::DeadlineFor(milliseconds);

  // The wait block is linked before the signal, so whoever reacts to the signal finds this thread
  // already waiting.
  detail::ArmWait(waiter, alertable);
  Engine::InitBlock(waiter, 0, wait, false);
  waiter.block_count = 1;
  Engine::LinkAny(waiter, 0);
  if (!Engine::SignalFor(*signal)) {
    if (!waiter.Claim(detail::kTimedOut)) {
      // The wait was satisfied before the refusal was known: give the object back.
      const u32 state = waiter.state.load(std::memory_order_acquire);
      if (detail::IsClaimed(state)) {
        Engine::WithServingLocks(*wait, [&](Engine::WakeList& wake) {
          Engine::Undo(*wait, waiter, (state & detail::kAbandonedBit) != 0);
          Engine::ServeWaiters(*wait, wake);
        });
        return WaitResult::kFailed;
      }
      Engine::UnlinkRemaining(waiter, std::nullopt);
      if (state == detail::kAlerted) detail::RunQueuedCallbacks(waiter);
      return WaitResult::kFailed;
    }
    Engine::UnlinkRemaining(waiter, std::nullopt);
    return WaitResult::kFailed;
  }
  detail::CheckAlertAfterArming(waiter, alertable);
  const Clock::time_point poll_deadline = Clock::now();
  const u32 state = detail::SleepUntilClaimed(
      waiter, milliseconds == 0 ? &poll_deadline : (deadline ? &*deadline : nullptr));
  Engine::UnlinkRemaining(waiter,
                          detail::IsClaimed(state) ? std::optional<u32>(0) : std::nullopt);
  return Ended(waiter, handles, state).result;
}

void SleepFor(std::chrono::microseconds duration) {
  if (duration.count() <= 0) return;
  const timespec ts = detail::ToTimespec(Clock::now() + duration);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

WaitResult AlertableSleep(std::chrono::microseconds duration) {
  Waiter& waiter = detail::CurrentWaiter();
  if (UserCallbacksFirst(waiter, true)) return WaitResult::kUserCallback;
  if (duration.count() <= 0) return WaitResult::kSuccess;
  const auto deadline = Clock::now() + duration;
  waiter.block_count = 0;
  detail::ArmWait(waiter, true);
  detail::CheckAlertAfterArming(waiter, true);
  const u32 state = detail::SleepUntilClaimed(waiter, &deadline);
  if (state == detail::kAlerted) {
    detail::RunQueuedCallbacks(waiter);
    return WaitResult::kUserCallback;
  }
  return WaitResult::kSuccess;
}

void MaybeYield() { sched_yield(); }

}  // namespace kiv::platform
