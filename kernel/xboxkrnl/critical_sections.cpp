// Critical sections: the free and recursive paths are one locked instruction on the lock count in
// guest memory and never leave the export; a contended entry spins for the section's spin byte
// (with stop checks, before it counts itself), then counts itself and waits on the section's own
// header as a synchronization event, which the last leave with waiters sets. Ownership passes
// directly from the leaving thread to the one waiter that event releases.
#include "kernel/xboxkrnl/critical_sections.h"

#include <atomic>

#include "base/log.h"
#include "kernel/log_categories.h"
#include "kernel/objects/kernel_thread.h"
#include "kernel/objects/object_table.h"
#include "kernel/title_runtime.h"
#include "kernel/xboxkrnl/calling_thread_state.h"
#include "kernel/xboxkrnl/dispatcher_objects.h"
#include "kernel/xboxkrnl/export_frame.h"

namespace kiv::kernel::xboxkrnl {
namespace {

constexpr u32 kWaitReasonCriticalSection = 8;
constexpr u32 kSpinGroup = 8;

std::atomic_ref<s32> LockCount(X_RTL_CRITICAL_SECTION& section) noexcept { return std::atomic_ref<s32>(section.lock_count); }

// The caller's identity: its KTHREAD's guest address.
u32 CallerKThread() noexcept { return KernelThread::GetCurrentKThreadAddress(); }

bool OwnedBy(const X_RTL_CRITICAL_SECTION& section, u32 kthread) noexcept {
  return section.owning_thread.atomic_load(std::memory_order_relaxed) == kthread;
}

void TakeOwnership(X_RTL_CRITICAL_SECTION& section, u32 kthread) noexcept {
  section.owning_thread.atomic_store(kthread, std::memory_order_relaxed);
  section.recursion_count = 1;
}

bool TryAcquireFree(X_RTL_CRITICAL_SECTION& section) noexcept {
  s32 free = -1;
  return LockCount(section).compare_exchange_strong(free, 0, std::memory_order_acquire, std::memory_order_relaxed);
}

void EnterRecursively(X_RTL_CRITICAL_SECTION& section) noexcept {
  LockCount(section).fetch_add(1, std::memory_order_relaxed);
  section.recursion_count = section.recursion_count + 1;
}

// Up to spin byte x 256 attempts at a free section, in groups of 8; a stop request ends the spin
// between groups, before the caller has counted itself.
bool Spin(X_RTL_CRITICAL_SECTION& section) {
  const u32 groups = u32{section.spin_count} * 256 / kSpinGroup;
  for (u32 group = 0; group < groups; ++group) {
    for (u32 attempt = 0; attempt < kSpinGroup; ++attempt) {
      if (TryAcquireFree(section)) return true;
    }
    if (KernelThread::IsStopPending()) [[unlikely]] KernelThread::CheckStop();
  }
  return false;
}

// Forgets the event that an earlier contended wait adopted at the section's header, so that the
// re-initialised section starts unsignalled.
void ForgetAdoptedEvent(u32 section) {
  if (ObjectTable* table = CallingRuntime().GetState().GetObjectTable()) table->ForgetGuestObject(section);
}

}  // namespace

void RtlInitializeCriticalSection(X_RTL_CRITICAL_SECTION* section) noexcept {
  RtlInitializeCriticalSectionAndSpinCount(section, 0);
}

u32 RtlInitializeCriticalSectionAndSpinCount(X_RTL_CRITICAL_SECTION* section, u32 spin_count) noexcept {
  section->type = static_cast<u8>(DispatchType::kSynchronizationEvent);
  section->spin_count = CriticalSectionSpinByte(spin_count);
  section->signal_state = 0;
  section->lock_count = -1;
  section->recursion_count = 0;
  section->owning_thread = 0;
  return 0;
}

namespace {

void RtlInitializeCriticalSectionExport(GuestPtr<X_RTL_CRITICAL_SECTION> section) {
  log::Write(g_kernel_log, log::kTrace, "RtlInitializeCriticalSection cs={:#x}", section.address());
  ForgetAdoptedEvent(section.address());
  RtlInitializeCriticalSection(section.get());
}

u32 RtlInitializeCriticalSectionAndSpinCountExport(GuestPtr<X_RTL_CRITICAL_SECTION> section, u32 spin_count) {
  ForgetAdoptedEvent(section.address());
  return RtlInitializeCriticalSectionAndSpinCount(section.get(), spin_count);
}

void RtlEnterCriticalSection(GuestPtr<X_RTL_CRITICAL_SECTION> guest) {
  X_RTL_CRITICAL_SECTION& section = *guest;
  const u32 caller = CallerKThread();
  if (OwnedBy(section, caller)) {
    EnterRecursively(section);
    return;
  }
  if (section.spin_count == 0 || !Spin(section)) {
    if (LockCount(section).fetch_add(1, std::memory_order_acquire) != -1) {
      // Counted before waiting, so the owner's leave sees this waiter and sets the event.
      KeWaitForSingleObject(guest.address(), kWaitReasonCriticalSection, 0, 0, nullptr);
    }
  }
  TakeOwnership(section, caller);
}

u32 RtlTryEnterCriticalSection(GuestPtr<X_RTL_CRITICAL_SECTION> guest) {
  X_RTL_CRITICAL_SECTION& section = *guest;
  const u32 caller = CallerKThread();
  if (TryAcquireFree(section)) {
    TakeOwnership(section, caller);
    return 1;
  }
  if (OwnedBy(section, caller)) {
    EnterRecursively(section);
    return 1;
  }
  return 0;
}

void RtlLeaveCriticalSection(GuestPtr<X_RTL_CRITICAL_SECTION> guest) {
  X_RTL_CRITICAL_SECTION& section = *guest;
  const u32 recursion = section.recursion_count;
  // A leave of a section nobody entered would count the lock below free and hang the next entry.
  if (recursion == 0) [[unlikely]] return;
  section.recursion_count = recursion - 1;
  if (recursion > 1) {
    LockCount(section).fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  section.owning_thread.atomic_store(0, std::memory_order_relaxed);
  if (LockCount(section).fetch_add(-1, std::memory_order_release) != 0) {
    // Another thread has counted itself and waits, or is about to: hand the section to one waiter.
    KeSetEvent(guest.address(), 1, 0);
  }
}

}  // namespace
}  // namespace kiv::kernel::xboxkrnl

KIV_WRAPPED_EXPORT(RtlInitializeCriticalSection, kiv::kernel::xboxkrnl::RtlInitializeCriticalSectionExport)
KIV_WRAPPED_EXPORT(RtlInitializeCriticalSectionAndSpinCount,
                   kiv::kernel::xboxkrnl::RtlInitializeCriticalSectionAndSpinCountExport)
KIV_WRAPPED_EXPORT(RtlEnterCriticalSection, kiv::kernel::xboxkrnl::RtlEnterCriticalSection)
KIV_WRAPPED_EXPORT(RtlTryEnterCriticalSection, kiv::kernel::xboxkrnl::RtlTryEnterCriticalSection)
KIV_WRAPPED_EXPORT(RtlLeaveCriticalSection, kiv::kernel::xboxkrnl::RtlLeaveCriticalSection)
