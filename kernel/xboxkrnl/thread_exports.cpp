// The thread family: creating and ending guest threads, suspending and resuming them, their
// affinity, priority and boost flag, the current process type, delays and yields, TLS slots, and
// the floating-point and vector save areas. The thread objects, the registry and the delays do the
// work; these bodies decide which thread a guest value names and what goes back to the guest.
#include <atomic>
#include <cstring>

#include <xmmintrin.h>

#include "base/endian.h"
#include "base/log.h"
#include "base/platform/wait.h"
#include "base/status.h"
#include "kernel/log_categories.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/guest_range.h"
#include "kernel/objects/kernel_object.h"
#include "kernel/objects/kernel_thread.h"
#include "kernel/objects/object_table.h"
#include "kernel/objects/thread_ref.h"
#include "kernel/objects/thread_registry.h"
#include "kernel/title_runtime.h"
#include "kernel/xboxkrnl/calling_thread_state.h"
#include "kernel/xboxkrnl/export_frame.h"
#include "kernel/xboxkrnl/guest_read.h"

namespace kiv::kernel::xboxkrnl {
namespace {

constexpr u32 kStatusSuccess = 0;
// Not a failure code: KeDelayExecutionThread returns it when APC delivery replaced or ended the
// sleep, and tests Delay's result for it to learn that a delivery is due.
constexpr u32 kStatusUserAPC = 0xC0;
constexpr u32 kStatusInvalidHandle = 0xC0000008;
constexpr u32 kStatusInvalidParameter = 0xC000000D;
constexpr u32 kStatusThreadIsTerminating = 0xC000004B;

// The two creation flags ExCreateThread acts on itself; the whole flag word still goes on to
// KernelThread.
constexpr u32 kCreateSystemThread = 0x2;
constexpr u32 kCreateReturnKThread = 0x80;
// Counted from the start of the kernel block, like kTitleProcessOffset; the next offset counts
// from the start of a process record instead.
constexpr u32 kSystemProcessOffset = 0x1E8;
constexpr u32 kProcessTypeOffset = 0x2F;

// Guest fields of the KTHREAD and the processor control region.
constexpr u32 kKThreadStackBase = 0x5C;
constexpr u32 kKThreadStackLimit = 0x60;
constexpr u32 kKThreadProcessType = 0x73;
constexpr u32 kKThreadDisableBoost = 0xBB;
constexpr u32 kKThreadTerminated = 0xBE;
constexpr u32 kKThreadStackAllocationBase = 0xD0;
// Process type used while a DPC runs; outside a DPC the type comes from the KTHREAD byte.
constexpr u32 kPCRDPCProcessType = 0x0C;
constexpr u32 kPCRStackBase = 0x70;
constexpr u32 kPCRStackLimit = 0x74;
constexpr u32 kPCRCurrentThread = 0x100;
constexpr u32 kPCRDPCActive = 0x150;

// KeSetCurrentStackPointers accepts stack pointers only below this address.
constexpr u32 kPhysicalStackStart = 0xE0000000;

TitleState& Title() { return CallingRuntime().GetState(); }
// Dereferenced without a test, so the registry must exist before a guest thread can reach these
// exports.
ThreadRegistry& Registry() { return *Title().GetThreadRegistry(); }

// A guest word written back when its address is not 0; a word the guest cannot write is skipped.
void StoreOut(u32 address, u32 value) noexcept {
  // Address 0 means the guest passed no output pointer. The result of the write is dropped, so an
  // export can report success although its output never reached guest memory.
  if (address != 0) WriteGuest(address, be<u32>(value));
}

// The thread whose KTHREAD lies at `kthread`: its kernel object, then the registry's thread by id.
ThreadReference ThreadFromGuestObject(u32 kthread) {
  ObjectTable* table = Title().GetObjectTable();
  // An empty reference covers each way the lookup can fail, so callers need only one test.
  if (kthread == 0 || table == nullptr) return {};
  ObjectPin object = table->GetOrCreateGuestObject(kthread, 0xFFFFFFFF);
  // The guest can pass the address of an object of another kind, so the kind is tested before the
  // object is read as a ThreadRef.
  if (!object || object->GetKind() != ObjectKind::kThread) return {};
  // Only the thread id is taken from the kernel object. The registry may no longer know that id,
  // in which case the result is empty here too.
  return Registry().FindThreadByID(object->As<ThreadRef>()->thread_id);
}

// The calling thread's processor control region, 0 when r13 names none.
u32 CallingPCR() noexcept { return static_cast<u32>(CallingContext().r13); }

// The zero test must come first: without it a missing PCR would read guest address 0x150 as the
// DPC flag.
bool InDPC(u8* membase, u32 pcr) noexcept { return pcr != 0 && LoadBE<u32>(membase + pcr + kPCRDPCActive) != 0; }

}  // namespace

// Builds the thread object, hands it to the registry to start, then looks it up again by handle to
// fill the outputs. On failure neither output is written.
u32 ExCreateThread(GuestPtr<be<u32>> handle_out, u32 stack_size, GuestPtr<be<u32>> thread_id_out,
                   u32 startup_routine, GuestPtr<void> start_address, GuestPtr<void> start_context,
                   u32 creation_flags) {
  log::Write(g_kernel_log, log::kTrace,
             "ExCreateThread stack={:#x} xapi_startup={:#x} start={:#x} context={:#x} flags={:#x}", stack_size,
             startup_routine, start_address.address(), start_context.address(), creation_flags);
  TitleRuntime& runtime = CallingRuntime();
  const u32 kernel_block = runtime.GetState().GetKernelBlockAddress();
  u32 process = kernel_block + kTitleProcessOffset;
  if (creation_flags & kCreateSystemThread) {
    log::Write(g_kernel_log, log::kWarning, "ExCreateThread Title is creating a system thread!");
    process = kernel_block + kSystemProcessOffset;
  }
  // With no kernel block, `process` would hold just the bare offset, which is no valid record
  // address, so 0 is passed instead.
  auto thread = std::make_unique<KernelThread>(runtime, stack_size, startup_routine, start_address.address(),
                                               start_context.address(), creation_flags, true, false,
                                               kernel_block != 0 ? process : 0);
  ThreadRegistry& registry = Registry();
  // Ownership moves to the registry here and `thread` is empty afterwards; later steps must go
  // through the handle.
  auto handle = registry.StartThread(std::move(thread));
  if (!handle) {
    const u32 status = ToXStatus(handle.error(), 0xC0000002);
    log::Write(g_kernel_log, log::kError, "Thread creation failed: {:08X}", status);
    return status;
  }
  // The new thread may already be running, so the lookup result is tested rather than assumed; if
  // it finds nothing, the thread id is reported as 0.
  ThreadReference created = registry.FindThreadByHandle(*handle);
  const u32 thread_id = created ? created->GetThreadID() : 0;
  // With flag 0x80 the handle output carries the KTHREAD address, which the Ke exports below take;
  // without it, the handle that the Nt exports take. Flags 0x82 thus give a system-process thread
  // named by its KTHREAD.
  const u32 handle_value = (creation_flags & kCreateReturnKThread) ? (created ? created->GetGuestObject() : 0) : *handle;
  StoreOut(handle_out.address(), handle_value);
  StoreOut(thread_id_out.address(), thread_id);
  log::Write(g_kernel_log, log::kTrace, "ExCreateThread -> {:#x} handle={:#x} tid={}", kStatusSuccess,
             handle_out ? handle_value : 0, thread_id_out ? thread_id : 0);
  return kStatusSuccess;
}

// Does not return. The cast keeps the bits, so an exit status of 0xFFFFFFFF becomes -1.
[[noreturn]] void ExTerminateThread(u32 exit_status) { KernelThread::Exit(static_cast<s32>(exit_status)); }

// Takes a handle and reports the earlier suspend count through an optional output.
u32 NtResumeThread(u32 handle, GuestPtr<be<u32>> previous_count_out) {
  u32 status = kStatusInvalidHandle;
  u32 previous = 0;
  if (ThreadReference thread = Registry().FindThreadByHandle(handle)) {
    log::Write(g_kernel_log, log::kTrace, "NtResumeThread handle={:08X} thread={}", handle, thread->GetName());
    status = thread->Resume(&previous);
  } else {
    log::Write(g_kernel_log, log::kWarning, "NtResumeThread handle={:08X} NOT FOUND", handle);
  }
  // Written on the failure path as well: for an unknown handle the guest gets a count of 0 beside
  // the invalid-handle status.
  if (previous_count_out) {
    StoreOut(previous_count_out.address(), previous);
    log::Write(g_kernel_log, log::kTrace, "NtResumeThread -> {:#x} suspend_count={}", status, previous);
  }
  return status;
}

// The same resume as NtResumeThread, but the thread is named by its KTHREAD address and the
// previous count is not asked for.
u32 KeResumeThread(GuestPtr<void> kthread) {
  u32 status = kStatusInvalidHandle;
  if (ThreadReference thread = ThreadFromGuestObject(kthread.address())) {
    log::Write(g_kernel_log, log::kTrace, "KeResumeThread ptr={:08X} thread={}", kthread.address(), thread->GetName());
    status = thread->Resume(nullptr);
  } else {
    log::Write(g_kernel_log, log::kWarning, "KeResumeThread ptr={:08X} NOT FOUND", kthread.address());
  }
  log::Write(g_kernel_log, log::kTrace, "KeResumeThread -> {:#x}", status);
  return status;
}

u32 NtSuspendThread(u32 handle, GuestPtr<be<u32>> previous_count_out) {
  u32 status = kStatusInvalidHandle;
  u32 previous = 0;
  if (ThreadReference thread = Registry().FindThreadByHandle(handle)) {
    u8 terminated = 0;
    // A terminated byte that cannot be read counts as set, so a thread without a readable KTHREAD
    // is not suspended. This return leaves the count output untouched, whereas an unknown handle
    // falls through and stores 0.
    if (!ReadGuest(thread->GetGuestObject() + kKThreadTerminated, terminated) || terminated != 0) {
      return kStatusThreadIsTerminating;
    }
    log::Write(g_kernel_log, log::kTrace, "NtSuspendThread handle={:08X} thread={}", handle, thread->GetName());
    status = thread->Suspend(&previous);
  } else {
    log::Write(g_kernel_log, log::kWarning, "NtSuspendThread handle={:08X} NOT FOUND", handle);
  }
  if (previous_count_out) {
    StoreOut(previous_count_out.address(), previous);
    log::Write(g_kernel_log, log::kTrace, "NtSuspendThread -> {:#x} suspend_count={}", status, previous);
  }
  return status;
}

// Returns a count, not a status, so 0 stands both for a thread that was not suspended and for an
// address that names no thread.
u32 KeSuspendThread(GuestPtr<void> kthread) {
  ThreadReference thread = ThreadFromGuestObject(kthread.address());
  if (!thread) return 0;
  // Sampled before the suspend, since the guest expects the count as it was before this call.
  const u32 previous = thread->GetSuspendCount();
  thread->Suspend(nullptr);
  return previous;
}

void KeSetCurrentStackPointers(GuestPtr<void> stack_pointer, GuestPtr<void> kthread, GuestPtr<void> allocation_base,
                               GuestPtr<void> stack_base, GuestPtr<void> stack_limit) {
  if (stack_pointer.address() >= kPhysicalStackStart) {
    log::Write(g_kernel_log, log::kFatal, "KeSetCurrentStackPointers stack pointer {:#x} is in the physical range",
               stack_pointer.address());
    // abort runs no normal shutdown, so the log is flushed first to keep the message that explains
    // the stop.
    log::Flush();
    std::abort();
  }
  // The stack bounds are held twice, in the KTHREAD and in the PCR, and both copies must change
  // together; the allocation base is kept in the KTHREAD alone. The KTHREAD is the one passed in
  // while the PCR and r1 are the caller's, so they describe one thread only when the guest passes
  // its own.
  if (kthread) {
    StoreOut(kthread.address() + kKThreadStackAllocationBase, allocation_base.address());
    StoreOut(kthread.address() + kKThreadStackBase, stack_base.address());
    StoreOut(kthread.address() + kKThreadStackLimit, stack_limit.address());
  }
  if (const u32 pcr = CallingPCR(); pcr != 0) {
    StoreOut(pcr + kPCRStackBase, stack_base.address());
    StoreOut(pcr + kPCRStackLimit, stack_limit.address());
  }
  // r1 is the stack pointer in the PowerPC calling convention, so the guest continues on the new
  // stack once this export returns.
  CallingContext().r1 = stack_pointer.address();
}

u32 KeSetAffinityThread(GuestPtr<void> kthread, u32 affinity, GuestPtr<be<u32>> previous_out) {
  log::Write(g_kernel_log, log::kTrace, "KeSetAffinityThread thread={:#x} affinity={:#x}", kthread.address(), affinity);
  // An empty mask would leave the thread no processor to run on; it is refused before the thread
  // is looked up.
  if (affinity == 0) return kStatusInvalidParameter;
  ThreadReference thread = ThreadFromGuestObject(kthread.address());
  if (!thread) {
    log::Write(g_kernel_log, log::kProgress, "KeSetAffinityThread invalid thread handle ptr={:#x}", kthread.address());
    return kStatusInvalidHandle;
  }
  // Read before SetAffinity, which may change the active processor.
  const u32 previous_cpu = thread->GetActiveCPU();
  if (!thread->SetAffinity(affinity)) return kStatusInvalidParameter;
  // The guest gets the old processor as a mask, not a number: processor 3 gives 1 << 3 = 8. The
  // modulo keeps the shift within 32 bits. Nothing is stored when the affinity was refused.
  StoreOut(previous_out.address(), 1u << (previous_cpu % 32));
  log::Write(g_kernel_log, log::kTrace, "KeSetAffinityThread -> 0x0");
  return kStatusSuccess;
}

s32 KeQueryBasePriorityThread(GuestPtr<void> kthread) {
  log::Write(g_kernel_log, log::kTrace, "KeQueryBasePriorityThread thread={:#x}", kthread.address());
  ThreadReference thread = ThreadFromGuestObject(kthread.address());
  // An unknown thread reads as priority 0, which the guest cannot tell from a real 0.
  const s32 priority = thread ? thread->GetHostPriority() : 0;
  log::Write(g_kernel_log, log::kTrace, "KeQueryBasePriorityThread -> {}", priority);
  return priority;
}

s32 KeSetBasePriorityThread(GuestPtr<void> kthread, s32 increment) {
  log::Write(g_kernel_log, log::kTrace, "KeSetBasePriorityThread thread={:#x} increment={}", kthread.address(), increment);
  s32 previous = 0;
  if (ThreadReference thread = ThreadFromGuestObject(kthread.address())) {
    // The old priority has to be read before it is replaced. `increment` is handed on as it is,
    // not added to the old value; an unknown thread changes nothing and returns 0.
    previous = thread->GetHostPriority();
    thread->SetPriority(increment);
  }
  log::Write(g_kernel_log, log::kTrace, "KeSetBasePriorityThread -> prev_priority={}", previous);
  return previous;
}

u32 KeSetDisableBoostThread(u32 kthread, u32 disable) {
  // The address is the guest's; a byte it cannot write is left alone and reads as 0.
  auto flag = CheckGuestRange(CallingAddressSpace(), kthread + kKThreadDisableBoost, 1, GuestAccess::kWrite);
  // A null KTHREAD needs its own test, because the range check above then looks at address 0xBB
  // and may well accept it.
  if (kthread == 0 || !flag) return 0;
  // Swapping in one step means two callers cannot both take the same old flag as theirs. Only the
  // low byte of `disable` is stored: 0x100 stores 0.
  return std::atomic_ref<u8>(flag->front()).exchange(static_cast<u8>(disable), std::memory_order_acq_rel);
}

u32 KeGetCurrentProcessType() {
  u8* const membase = CallingAddressSpace().GetVirtualMembase();
  const u32 pcr = CallingPCR();
  if (pcr == 0) return 0;
  // A DPC runs on top of whichever thread it interrupted, so that thread's type would be the wrong
  // answer; the PCR holds the type for the DPC.
  if (InDPC(membase, pcr)) return membase[pcr + kPCRDPCProcessType];
  const u32 kthread = LoadBE<u32>(membase + pcr + kPCRCurrentThread);
  // No current thread reads as type 0.
  return kthread != 0 ? membase[kthread + kKThreadProcessType] : 0;
}

// Sets the type in the title's process record and, inside a DPC, in the PCR. The KTHREAD byte is
// left alone, so outside a DPC KeGetCurrentProcessType goes on answering from the thread.
void KeSetCurrentProcessType(u32 type) {
  u8* const membase = CallingAddressSpace().GetVirtualMembase();
  if (const u32 kernel_block = Title().GetKernelBlockAddress(); kernel_block != 0) {
    membase[kernel_block + kTitleProcessOffset + kProcessTypeOffset] = static_cast<u8>(type);
  }
  // InDPC is false for a PCR of 0, so this line needs no test of its own.
  if (const u32 pcr = CallingPCR(); InDPC(membase, pcr)) membase[pcr + kPCRDPCProcessType] = static_cast<u8>(type);
}

u32 KeDelayExecutionThread(u32 processor_mode, u32 alertable, Timeout interval) {
  KernelThread* thread = KernelThread::GetCallingThread();
  // A host thread that only binds a state has nothing to deliver and sleeps no guest delay.
  if (thread == nullptr) {
    platform::MaybeYield();
    return kStatusSuccess;
  }
  // APCs already queued are delivered at once and the sleep is skipped altogether. A wait that is
  // not alertable skips this test and the delivery after the delay.
  if (alertable && thread->HasPendingAPCs()) {
    thread->DeliverAPCs();
    return kStatusUserAPC;
  }
  // No interval record waits no time.
  const u32 status = thread->Delay(processor_mode, alertable, interval ? *interval : 0);
  // Here the APC arrived during the sleep: Delay only reports it, and the delivery is made on this
  // thread before the guest sees the status.
  if (alertable && status == kStatusUserAPC) thread->DeliverAPCs();
  return status;
}

u32 NtYieldExecution() {
  // The stop check comes before the yield, so a guest loop that spins on this call meets it on
  // every turn.
  KernelThread::CheckStop();
  KernelThread::WriteKernelTime();
  platform::MaybeYield();
  return kStatusSuccess;
}

u32 KeTlsAlloc() {
  std::optional<u32> slot = Registry().AllocateTLS(&CallingContext());
  if (slot) {
    // Clears the new slot for the calling thread, so that it does not read a value left by an
    // earlier user of the slot. A host thread without a KernelThread has no value to clear.
    if (KernelThread* thread = KernelThread::GetCallingThread()) thread->SetTLSValue(*slot, 0);
  }
  // 0xFFFFFFFF tells the guest that no slot was free; KeTlsFree refuses the same value.
  const u32 result = slot.value_or(0xFFFFFFFF);
  log::Write(g_kernel_log, log::kTrace, "KeTlsAlloc -> slot={}", result);
  return result;
}

u32 KeTlsFree(u32 slot) {
  log::Write(g_kernel_log, log::kTrace, "KeTlsFree slot={}", slot);
  if (slot == 0xFFFFFFFF) {
    log::Write(g_kernel_log, log::kTrace, "KeTlsFree -> 0 (invalid)");
    return 0;
  }
  // FreeTLS reports nothing back here, so each slot value other than 0xFFFFFFFF returns 1.
  Registry().FreeTLS(&CallingContext(), slot);
  log::Write(g_kernel_log, log::kTrace, "KeTlsFree -> 1");
  return 1;
}

// The hot pair: one thread-local read, a bounds test and a guest word.
u32 KeTlsGetValue(u32 slot) {
  KernelThread* thread = KernelThread::GetCallingThread();
  u32 value = 0;
  // 0 is returned for a missing thread, for a slot GetTLSValue rejects and for a stored 0 alike.
  // Unlike its neighbours this export writes no log line, to stay cheap.
  if (thread == nullptr || !thread->GetTLSValue(slot, &value)) return 0;
  return value;
}

u32 KeTlsSetValue(u32 slot, u32 value) {
  log::Write(g_kernel_log, log::kTrace, "KeTlsSetValue slot={} value={:#x}", slot, value);
  KernelThread* thread = KernelThread::GetCallingThread();
  // 1 only when the caller is a kernel thread and the slot accepted the value.
  const u32 stored = thread != nullptr && thread->SetTLSValue(slot, value) ? 1 : 0;
  log::Write(g_kernel_log, log::kTrace, "KeTlsSetValue -> {}", stored);
  return stored;
}

// Copies the guest's floating-point registers from the context into the thread state's save area.
// No depth is kept, so a second save before the restore replaces the first.
void KeSaveFloatingPointState() {
  ThreadState& state = CallingThreadState();
  DPCSaveArea& area = state.GetDPCSaveArea();
  std::memcpy(area.fpr, state.GetContext()->f, sizeof(area.fpr));
  // The control word is read from the host CPU, not from the context, because the live rounding
  // and exception modes are in the register.
  area.mxcsr = _mm_getcsr();
}

void KeRestoreFloatingPointState() {
  ThreadState& state = CallingThreadState();
  DPCSaveArea& area = state.GetDPCSaveArea();
  ppc::PPCContext& context = *state.GetContext();
  std::memcpy(context.f, area.fpr, sizeof(area.fpr));
  // The context's copy and the host register are both set, so that they agree when guest code
  // resumes.
  context.mxcsr = area.mxcsr;
  _mm_setcsr(area.mxcsr);
}

// The vector counterpart of KeSaveFloatingPointState, with its own save area, so the two pairs can
// be used independently; it too holds one saved state at a time.
void KeSaveVectorUnitState() {
  ThreadState& state = CallingThreadState();
  VectorSaveArea& area = state.GetVectorSaveArea();
  const ppc::PPCContext& context = *state.GetContext();
  std::memcpy(area.vr, context.v, sizeof(area.vr));
  // Copies as many bytes as the save area's vscr holds, starting at vscr_sat, so the order and
  // size of the context fields from there on matter. The restore below must use the same start and
  // size.
  std::memcpy(&area.vscr, &context.vscr_sat, sizeof(area.vscr));
}

void KeRestoreVectorUnitState() {
  ThreadState& state = CallingThreadState();
  VectorSaveArea& area = state.GetVectorSaveArea();
  ppc::PPCContext& context = *state.GetContext();
  std::memcpy(context.v, area.vr, sizeof(area.vr));
  std::memcpy(&context.vscr_sat, &area.vscr, sizeof(area.vscr));
}

}  // namespace kiv::kernel::xboxkrnl

// These lines tie each guest export name to the body of the same name above. They stand outside
// the namespace, hence the full names.
KIV_WRAPPED_EXPORT(ExCreateThread, kiv::kernel::xboxkrnl::ExCreateThread)
KIV_WRAPPED_EXPORT(ExTerminateThread, kiv::kernel::xboxkrnl::ExTerminateThread)
KIV_WRAPPED_EXPORT(NtResumeThread, kiv::kernel::xboxkrnl::NtResumeThread)
KIV_WRAPPED_EXPORT(KeResumeThread, kiv::kernel::xboxkrnl::KeResumeThread)
KIV_WRAPPED_EXPORT(NtSuspendThread, kiv::kernel::xboxkrnl::NtSuspendThread)
KIV_WRAPPED_EXPORT(KeSuspendThread, kiv::kernel::xboxkrnl::KeSuspendThread)
KIV_WRAPPED_EXPORT(KeSetCurrentStackPointers, kiv::kernel::xboxkrnl::KeSetCurrentStackPointers)
KIV_WRAPPED_EXPORT(KeSetAffinityThread, kiv::kernel::xboxkrnl::KeSetAffinityThread)
KIV_WRAPPED_EXPORT(KeQueryBasePriorityThread, kiv::kernel::xboxkrnl::KeQueryBasePriorityThread)
KIV_WRAPPED_EXPORT(KeSetBasePriorityThread, kiv::kernel::xboxkrnl::KeSetBasePriorityThread)
KIV_WRAPPED_EXPORT(KeSetDisableBoostThread, kiv::kernel::xboxkrnl::KeSetDisableBoostThread)
KIV_WRAPPED_EXPORT(KeGetCurrentProcessType, kiv::kernel::xboxkrnl::KeGetCurrentProcessType)
KIV_WRAPPED_EXPORT(KeSetCurrentProcessType, kiv::kernel::xboxkrnl::KeSetCurrentProcessType)
KIV_WRAPPED_EXPORT(KeDelayExecutionThread, kiv::kernel::xboxkrnl::KeDelayExecutionThread)
KIV_WRAPPED_EXPORT(NtYieldExecution, kiv::kernel::xboxkrnl::NtYieldExecution)
KIV_WRAPPED_EXPORT(KeTlsAlloc, kiv::kernel::xboxkrnl::KeTlsAlloc)
KIV_WRAPPED_EXPORT(KeTlsFree, kiv::kernel::xboxkrnl::KeTlsFree)
KIV_WRAPPED_EXPORT(KeTlsGetValue, kiv::kernel::xboxkrnl::KeTlsGetValue)
KIV_WRAPPED_EXPORT(KeTlsSetValue, kiv::kernel::xboxkrnl::KeTlsSetValue)
KIV_WRAPPED_EXPORT(KeSaveFloatingPointState, kiv::kernel::xboxkrnl::KeSaveFloatingPointState)
KIV_WRAPPED_EXPORT(KeRestoreFloatingPointState, kiv::kernel::xboxkrnl::KeRestoreFloatingPointState)
KIV_WRAPPED_EXPORT(KeSaveVectorUnitState, kiv::kernel::xboxkrnl::KeSaveVectorUnitState)
KIV_WRAPPED_EXPORT(KeRestoreVectorUnitState, kiv::kernel::xboxkrnl::KeRestoreVectorUnitState)
