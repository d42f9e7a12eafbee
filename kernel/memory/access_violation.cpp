/*
 * Decides what happens when host code touches guest memory that the host page protection forbids.
 * The installed handler filters the fault by kind and range, then AccessViolationCallback tries to
 * repair it under the reconcile lock by re-applying page access or running the physical heap's
 * callbacks. If that fails, a per-thread note records the fault, and a recovery exit may still
 * resume the thread. The crash describer later turns the note, the address and the guest thread
 * into text.
 */
#include "kernel/memory/access_violation.h"

#include <atomic>

#include <fmt/format.h>

#include "base/platform/exception_handler.h"
#include "kernel/log_categories.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/guest_fault_recovery.h"

namespace kiv::kernel {
namespace {

// 512 MiB, the size of the plain physical view; added to its base, it gives the end of the guest
// range.
constexpr u64 kPhysicalRangeSize = 0x20000000;

// Read and written in the signal handler: initial-exec TLS needs no allocation on first use, even
// in a library loaded with dlopen.
thread_local FaultNote t_fault_note __attribute__((tls_model("initial-exec"))) = {};

// Count and address are separate relaxed atomics, so when threads recover faults at the same time,
// a reader may pair the count with the address of another recovery.
std::atomic<u32> g_recovery_count{0};
std::atomic<u32> g_recovery_last_address{0};
std::atomic<CrashThreadIdentifier> g_crash_thread_identifier{nullptr};

// Appends formatted text to a bounded buffer.
class BoundedText {
 public:
  BoundedText(char* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {}
  template <typename... Args>
  void Append(fmt::format_string<Args...> format, Args&&... args) {
    // A full buffer turns further calls into no-ops, so callers can append without checking.
    if (length_ >= capacity_) return;
    auto result = fmt::format_to_n(buffer_ + length_, capacity_ - length_, format, std::forward<Args>(args)...);
    // format_to_n reports the untruncated size, so it is capped at the room left. With capacity
    // 100, length 90 and 25 characters to add, 10 are written and the length becomes 100. No
    // terminating zero is added.
    length_ += std::min<size_t>(result.size, capacity_ - length_);
  }
  // ", " once something stands before.
  const char* Separator() const { return length_ ? ", " : ""; }
  size_t length() const { return length_; }

 private:
  char* buffer_;
  size_t capacity_;
  size_t length_ = 0;
};

const char* AccessName(bool write) { return write ? "write" : "read"; }

}  // namespace

const FaultNote& GetFaultNote() noexcept { return t_fault_note; }

// Overwrites the calling thread's previous note in full; the defaulted arguments reset the
// physical fields to 0 for kinds that don't use them.
void WriteFaultNote(FaultNoteKind kind, u32 guest_address, bool write, u32 physical_address, u32 title_protect,
                    u32 physical_protect) noexcept {
  FaultNote& note = t_fault_note;
  note.kind = kind;
  note.guest_address = guest_address;
  note.write = write ? 1 : 0;
  note.physical_address = physical_address;
  note.title_protect = title_protect;
  note.physical_protect = physical_protect;
  note.valid = 1;
}

void CountStaleProtectionRecovery(u32 guest_address) noexcept {
  g_recovery_last_address.store(guest_address, std::memory_order_relaxed);
  g_recovery_count.fetch_add(1, std::memory_order_relaxed);
}

StaleProtectionRecoveries PeekStaleProtectionRecoveries() noexcept {
  return {g_recovery_count.load(std::memory_order_relaxed), g_recovery_last_address.load(std::memory_order_relaxed)};
}

StaleProtectionRecoveries TakeStaleProtectionRecoveries() noexcept {
  // Exchange reads and clears in one step: a recovery counted at the same moment lands in this
  // result or the next, where a load followed by a store could lose it.
  const u32 count = g_recovery_count.exchange(0, std::memory_order_relaxed);
  return {count, g_recovery_last_address.exchange(0, std::memory_order_relaxed)};
}

void SetCrashThreadIdentifier(CrashThreadIdentifier identifier) noexcept {
  // Release pairs with the acquire load in DescribeGuestCrashAddress, so a crashing thread that
  // sees the function also sees what was set up before it.
  g_crash_thread_identifier.store(identifier, std::memory_order_release);
}

// Returns true when the access was repaired or the thread was sent to a failure exit, and false
// when the fault isn't handled here.
bool GuestAccessViolationHandler(platform::Exception* exception, void* address_space) {
  using Operation = platform::Exception::AccessViolationOperation;
  auto* space = static_cast<GuestAddressSpace*>(address_space);
  if (!exception->IsAccessViolation()) return false;
  const Operation operation = exception->access_violation_operation();
  if (operation != Operation::kRead && operation != Operation::kWrite) return false;
  const uintptr_t address = exception->fault_address();
  const auto membase = reinterpret_cast<uintptr_t>(space->GetVirtualMembase());
  const auto physical_membase = reinterpret_cast<uintptr_t>(space->GetPhysicalMembase());
  // The upper bound takes in the plain physical view, but AccessViolationCallback refuses
  // addresses there without writing a note; only a recovery exit can still handle them.
  if (!membase || address < membase || address >= physical_membase + kPhysicalRangeSize) return false;
  const bool write = operation == Operation::kWrite;
  // Below the physical view the offset from the virtual base fits in 32 bits, so the cast loses
  // nothing. For example, 0x7FC81234 masks to the window 0x7FC80000.
  if (address < physical_membase && IsMMIOWindowAddress(static_cast<u32>(address - membase))) {
    // The register windows belong to the MMIO routing, not to us.
    WriteFaultNote(FaultNoteKind::kMMIORegister, static_cast<u32>(address - membase), write);
    return false;
  }
  // Copied before the callback, which may overwrite the note even though a recovery exit then
  // resolves the fault.
  const FaultNote note_before = t_fault_note;
  if (space->AccessViolationCallback(reinterpret_cast<void*>(address), write)) return true;
  // A fault under the reconcile lock is a fault of ours: it ends the process with its note.
  if (HostPageReconcileMutex::HeldByCallingThread()) return false;
  // Looked up only after the repair was declined, so a fault that can be repaired inside such a
  // routine continues normally instead of failing it.
  const uintptr_t failure_exit = FindGuestFaultRecoveryExit(exception->pc());
  if (!failure_exit || !exception->ResumeAt(failure_exit, address)) return false;
  t_fault_note = note_before;  // the routine's caller gets an error; nothing crashed
  return true;
}

// Joins up to three independent parts, each left out when it doesn't apply, and returns the length
// written. With nothing to say it returns 0.
size_t DescribeGuestCrashAddress(uintptr_t host_address, char* buffer, size_t capacity) {
  BoundedText text(buffer, capacity);
  const FaultNote& note = t_fault_note;
  if (note.valid) {
    switch (note.kind) {
      case FaultNoteKind::kPhysicalWrite:
        text.Append("unhandled guest physical write of 0x{:08X}, physical 0x{:08X}, title protect 0x{:08X}, "
                    "physical protect 0x{:08X}",
                    note.guest_address, note.physical_address, note.title_protect, note.physical_protect);
        break;
      case FaultNoteKind::kTitleAccess:
        text.Append("unhandled title {} of 0x{:08X}", AccessName(note.write), note.guest_address);
        break;
      case FaultNoteKind::kUnderReconcileLock:
        text.Append("title {} of 0x{:08X} while the thread holds the host-page reconcile lock",
                    AccessName(note.write), note.guest_address);
        break;
      case FaultNoteKind::kMMIORegister:
        // The upper half names the window: 0x7FC81234 >> 16 is 0x7FC8, the GPU; otherwise the note
        // came from the 0x7FEA window.
        text.Append("{} register {} 0x{:08X}", (note.guest_address >> 16) == 0x7FC8 ? "GPU" : "APU",
                    AccessName(note.write), note.guest_address);
        break;
    }
  }
  if (const GuestAddressSpace* space = GuestAddressSpace::Current()) {
    const auto membase = reinterpret_cast<uintptr_t>(space->GetVirtualMembase());
    // Only the 4 GiB virtual range has guest addresses. With the base at 0x100000000, host address
    // 0x182001000 is printed as 0x82001000.
    if (membase && host_address >= membase && host_address - membase < 0x1'0000'0000) {
      text.Append("{}guest address 0x{:08X}", text.Separator(), static_cast<u32>(host_address - membase));
    }
  }
  if (CrashThreadIdentifier identify = g_crash_thread_identifier.load(std::memory_order_acquire)) {
    u32 thread_id = 0;
    char name[64] = {};
    // One byte is held back from the zeroed array, so a name that fills all 63 bytes offered still
    // ends in a zero.
    if (identify(&thread_id, name, sizeof(name) - 1)) {
      text.Append("{}guest thread {:08X} {}", text.Separator(), thread_id, static_cast<const char*>(name));
    }
  }
  return text.length();
}

// ---- the address space's side ----

void GuestAddressSpace::InstallCrashAddressDescriber() noexcept {
  platform::SetCrashAddressDescriber(DescribeGuestCrashAddress);
}

void GuestAddressSpace::RemoveCrashAddressDescriber() noexcept { platform::SetCrashAddressDescriber(nullptr); }

void GuestAddressSpace::InstallAccessViolationHandler() noexcept {
  // UninstallAccessViolationHandler must pass this same function and pointer pair.
  handler_installed_ = platform::ExceptionHandler::Install(GuestAccessViolationHandler, this);
}

// Also reports how often stale page protection was recovered during the title's life.
void GuestAddressSpace::UninstallAccessViolationHandler() noexcept {
  // Taken before the installed check, so the counts are reported and reset even if no handler was
  // installed.
  const StaleProtectionRecoveries recoveries = TakeStaleProtectionRecoveries();
  if (recoveries.count) {
    log::Write(g_system_log, log::kWarning, "Recovered stale physical page protection {} times, last at title {:08X}",
               recoveries.count, recoveries.last_guest_address);
  }
  if (!handler_installed_) return;
  platform::ExceptionHandler::Uninstall(GuestAccessViolationHandler, this);
  handler_installed_ = false;
}

// Applies the same range and window tests as GuestAccessViolationHandler, but reports register
// accesses as kMMIO without a note and never uses a recovery exit.
AccessViolationResult GuestAddressSpace::HandleAccessViolation(void* host_address, bool write) {
  const auto address = reinterpret_cast<uintptr_t>(host_address);
  const auto membase = reinterpret_cast<uintptr_t>(virtual_membase_);
  const auto physical_membase = reinterpret_cast<uintptr_t>(physical_membase_);
  if (!membase || address < membase || address >= physical_membase + kPhysicalRangeSize) {
    return AccessViolationResult::kNotHandled;
  }
  if (address < physical_membase && IsMMIOWindowAddress(static_cast<u32>(address - membase))) {
    return AccessViolationResult::kMMIO;
  }
  return AccessViolationCallback(host_address, write) ? AccessViolationResult::kHandled
                                                      : AccessViolationResult::kNotHandled;
}

// Tries the repairs from cheapest to widest and returns true when the access can be retried.
bool GuestAddressSpace::AccessViolationCallback(void* host_address, bool write) {
  auto* address = static_cast<u8*>(host_address);
  if (address < virtual_membase_ || address >= physical_membase_) return false;  // never the plain physical view
  const u32 guest_address = static_cast<u32>(address - virtual_membase_);
  if (HostPageReconcileMutex::HeldByCallingThread()) [[unlikely]] {
    // Taking the lock again would hang this thread.
    WriteFaultNote(FaultNoteKind::kUnderReconcileLock, guest_address, write);
    return false;
  }
  HostPageReconcileLock lock(reconcile_mutex_);
  BaseHeap* heap = LookupHeap(guest_address);
  if (!heap) {
    WriteFaultNote(FaultNoteKind::kTitleAccess, guest_address, write);
    return false;
  }
  // Comes before the callbacks: if only the host protection was out of date, re-applying it is
  // enough and no callback runs.
  if (heap->ReapplyHostPageAccess(host_address, write)) {
    CountStaleProtectionRecovery(guest_address);
    return true;
  }
  if (heap->GetHeapType() == HeapType::kPhysical) {
    auto* view = static_cast<PhysicalHeap*>(heap);
    // Uses the Locked form because this function already holds the reconcile lock.
    if (view->TriggerCallbacksLocked(guest_address, 1, write, false, true)) return true;
    lock.unlock();
    // Only writes get a note here; an unhandled read of a physical heap leaves the thread's
    // previous note as it was.
    if (write) {
      const u32 physical_address = GetPhysicalAddress(guest_address);
      u32 title_protect = 0;
      view->QueryProtect(guest_address, &title_protect);
      u32 physical_protect = 0;
      if (!heap_physical_.QueryProtect(physical_address, &physical_protect)) physical_protect = 0;
      WriteFaultNote(FaultNoteKind::kPhysicalWrite, guest_address, true, physical_address, title_protect,
                     physical_protect);
    }
    return false;
  }
  WriteFaultNote(FaultNoteKind::kTitleAccess, guest_address, write);
  return false;
}

}  // namespace kiv::kernel
