// The executive read/write lock, kept entirely in the title's X_ERWLOCK: its counters are guarded by
// the record's own spin lock, taken at IRQL 2; waiters block on the record's event (writers) and
// semaphore (readers) after the spin lock is released.
#include "kernel/memory/address_space.h"
#include "kernel/objects/kernel_thread.h"
#include "kernel/xboxkrnl/calling_thread_state.h"
#include "kernel/xboxkrnl/dispatcher_objects.h"
#include "kernel/xboxkrnl/export_frame.h"

namespace kiv::kernel::xboxkrnl {
namespace {

constexpr u32 kSynchronizationEvent = 1;
constexpr u32 kReaderLimit = 0x7FFFFFFF;
constexpr u32 kWaitReasonExecutive = 7;

u32 WriterEvent(const GuestPtr<X_ERWLOCK>& lock) { return lock.address() + offsetof(X_ERWLOCK, writer_event); }
u32 ReaderSemaphore(const GuestPtr<X_ERWLOCK>& lock) {
  return lock.address() + offsetof(X_ERWLOCK, reader_semaphore);
}

// The record's spin lock held with the caller's IRQL at 2; unlocking restores an IRQL below 2 and
// runs no DPCs. The wait for the spin lock ends with the thread when it is asked to stop.
class RecordLock {
 public:
  explicit RecordLock(const GuestPtr<X_ERWLOCK>& lock)
      : state_(CallingThreadState()), spin_lock_(&lock->spin_lock) {
    previous_irql_ = KeKfAcquireSpinLock(*state_.GetAddressSpace(), state_.GetContext(), spin_lock_, true);
  }
  ~RecordLock() { Unlock(); }
  RecordLock(const RecordLock&) = delete;
  RecordLock& operator=(const RecordLock&) = delete;

  void Unlock() {
    if (!held_) return;
    held_ = false;
    KeKfReleaseSpinLock(*state_.GetAddressSpace(), state_.GetContext(), spin_lock_, previous_irql_, true);
  }

 private:
  ThreadState& state_;
  X_KSPINLOCK* spin_lock_;
  u32 previous_irql_ = 0;
  bool held_ = true;
};

void WaitOn(u32 object) { (void)KeWaitForSingleObject(object, kWaitReasonExecutive, 0, 0, nullptr); }

void ExInitializeReadWriteLock(GuestPtr<X_ERWLOCK> lock) {
  lock->lock_count = -1;
  lock->writers_waiting = 0;
  lock->readers_waiting = 0;
  lock->readers_inside = 0;
  KeInitializeEvent(WriterEvent(lock), kSynchronizationEvent, 0);
  KeInitializeSemaphore(ReaderSemaphore(lock), 0, kReaderLimit);
  lock->spin_lock.owner = 0;
}

void ExAcquireReadWriteLockExclusive(GuestPtr<X_ERWLOCK> lock) {
  RecordLock record(lock);
  const s32 count = lock->lock_count;
  lock->lock_count = count + 1;
  if (count == -1) return;
  lock->writers_waiting += 1;
  record.Unlock();
  WaitOn(WriterEvent(lock));
}

u32 ExTryToAcquireReadWriteLockExclusive(GuestPtr<X_ERWLOCK> lock) {
  RecordLock record(lock);
  if (lock->lock_count >= 0) return 0;
  lock->lock_count = 0;
  return 1;
}

bool ReadersMayEnter(const X_ERWLOCK& lock) { return lock.readers_inside != 0 && lock.writers_waiting == 0; }

void ExAcquireReadWriteLockShared(GuestPtr<X_ERWLOCK> lock) {
  RecordLock record(lock);
  const s32 count = lock->lock_count;
  lock->lock_count = count + 1;
  if (count == -1 || ReadersMayEnter(*lock)) {
    lock->readers_inside += 1;
    return;
  }
  lock->readers_waiting += 1;
  record.Unlock();
  WaitOn(ReaderSemaphore(lock));
}

u32 ExTryToAcquireReadWriteLockShared(GuestPtr<X_ERWLOCK> lock) {
  RecordLock record(lock);
  if (lock->lock_count >= 0 && !ReadersMayEnter(*lock)) return 0;
  lock->lock_count += 1;
  lock->readers_inside += 1;
  return 1;
}

void ExReleaseReadWriteLock(GuestPtr<X_ERWLOCK> lock) {
  RecordLock record(lock);
  const s32 count = lock->lock_count - 1;
  lock->lock_count = count;
  if (count < 0) {  // no holder and no waiter left
    lock->readers_inside = 0;
    return;
  }
  if (lock->readers_inside != 0) {  // a reader leaves; the last one hands over to a writer
    lock->readers_inside -= 1;
    if (lock->readers_inside != 0) return;
    lock->writers_waiting -= 1;
    record.Unlock();
    (void)KeSetEvent(WriterEvent(lock), 0, 0);
    return;
  }
  const u32 readers = lock->readers_waiting;
  if (readers != 0) {  // a writer leaves: every waiting reader enters
    lock->readers_waiting = 0;
    lock->readers_inside = readers;
    record.Unlock();
    (void)KeReleaseSemaphore(ReaderSemaphore(lock), 0, readers, 0);
    return;
  }
  lock->writers_waiting -= 1;  // a writer leaves for the next writer
  record.Unlock();
  (void)KeSetEvent(WriterEvent(lock), 0, 0);
}

}  // namespace
}  // namespace kiv::kernel::xboxkrnl

namespace xk = kiv::kernel::xboxkrnl;
KIV_WRAPPED_EXPORT(ExInitializeReadWriteLock, xk::ExInitializeReadWriteLock)
KIV_WRAPPED_EXPORT(ExAcquireReadWriteLockExclusive, xk::ExAcquireReadWriteLockExclusive)
KIV_WRAPPED_EXPORT(ExTryToAcquireReadWriteLockExclusive, xk::ExTryToAcquireReadWriteLockExclusive)
KIV_WRAPPED_EXPORT(ExAcquireReadWriteLockShared, xk::ExAcquireReadWriteLockShared)
KIV_WRAPPED_EXPORT(ExTryToAcquireReadWriteLockShared, xk::ExTryToAcquireReadWriteLockShared)
KIV_WRAPPED_EXPORT(ExReleaseReadWriteLock, xk::ExReleaseReadWriteLock)
