/*
 * Runs one thread, with a guest entry point or a host body, from the building of its guest records
 * to their teardown. Create allocates the stack, TLS area and thread state, fills the guest thread
 * object, takes a table reference on it and makes a host thread that waits for Start. On that host
 * thread HostEntry binds the state, Execute runs the body, and Finish writes the exit state, frees
 * the stack and gives the reference back. A ThreadStop exception ends the body early and carries
 * the exit code. The process thread list and the TLS slot count are guarded by guest spin locks.
 */
#include "kernel/objects/kernel_thread.h"

#include <xmmintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <thread>

#include "base/clock.h"
#include "base/endian.h"
#include "base/log.h"
#include "base/platform/wait.h"
#include "base/status.h"
#include "base/platform/fiber.h"
#include "base/platform/thread.h"
#include "base/thread_stop.h"
#include "kernel/log_categories.h"
#include "kernel/memory/access_violation.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/guest_range.h"
#include "kernel/modules/function_dispatcher.h"
#include "kernel/objects/kernel_object.h"
#include "kernel/objects/object_table.h"
#include "kernel/objects/thread_registry.h"
#include "kernel/settings.h"
#include "kernel/title_runtime.h"
#include "kernel/xboxkrnl/spin_locks_and_apcs.h"
#include "ppc/seh.h"

namespace kiv::kernel {
namespace {

void StoreList(u8* at, u32 address) noexcept {  // an empty LIST_ENTRY: both links name itself
  StoreBE<u32>(at, address);
  StoreBE<u32>(at + 4, address);
}

// Installed once per process: the fault handler names the guest thread a crash happened on.
[[maybe_unused]] const bool g_crash_identifier_installed = [] {
  SetCrashThreadIdentifier(&KernelThread::IdentifyForCrash);
  return true;
}();

}  // namespace

KernelThread::KernelThread(TitleRuntime& runtime, u32 stack_size, u32 startup_routine, u32 start_address,
                           u32 start_context, u32 creation_flags, bool guest, bool main, u32 process)
    : params_{stack_size, startup_routine, start_address, start_context, creation_flags, process},
      guest_(guest),
      main_(main),
      runtime_(runtime) {}

// The body runs in Execute in place of a guest function. With process 0, GetProcessAddress falls
// back to the title process.
KernelThread::KernelThread(TitleRuntime& runtime, u32 stack_size, u32 creation_flags, HostBody body)
    : params_{stack_size, 0, 0, 0, creation_flags, 0},
      guest_(false),
      main_(false),
      runtime_(runtime),
      host_body_(std::move(body)) {}

KernelThread::~KernelThread() {
  // The fiber is destroyed only when the destructor runs on it; elsewhere the pointer is just
  // dropped.
  if (main_fiber_ != nullptr && platform::Fiber::GetCurrent() == main_fiber_) main_fiber_->Destroy();
  main_fiber_ = nullptr;
  if (platform_thread_) {
    // A thread object cannot be deleted on its own thread: it waits there for the thread's end.
    if (platform::Thread::GetCallingThread() == platform_thread_.get()) {
      ParkThreadUntilExit(std::move(platform_thread_));
    } else {
      platform_thread_.reset();
    }
  }
  GuestAddressSpace* space = GetAddressSpace();
  if (space != nullptr) {
    if (scratch_ != 0) space->SystemHeapFree(scratch_, nullptr);
    // FreeStack may take a guest lock with this thread's own context, so it comes before the
    // release of the pcr_ block that context was built with.
    FreeStack();
    if (pcr_ != 0) space->SystemHeapFree(pcr_, nullptr);
    if (kthread_ != 0) FreeObjectBlock(*space, kthread_, nullptr);
  }
  // IdentifyForCrash reads this pointer on the same host thread, so it must not outlive the
  // object.
  if (detail::t_calling_thread == this) detail::t_calling_thread = nullptr;
}

GuestAddressSpace* KernelThread::GetAddressSpace() const noexcept { return runtime_.GetState().GetAddressSpace(); }

u8* KernelThread::Guest(u32 address) const noexcept { return GetAddressSpace()->GetVirtualMembase() + address; }

// An explicit process wins over the title process inside the kernel block. The result is 0 when
// there is neither, and callers then skip the setup that needs a process.
u32 KernelThread::GetProcessAddress() const noexcept {
  if (params_.process != 0) return params_.process;
  const u32 kernel_block = runtime_.GetState().GetKernelBlockAddress();
  return kernel_block != 0 ? kernel_block + kTitleProcessOffset : 0;
}

bool KernelThread::IsTitleTerminating() const noexcept { return runtime_.GetState().IsTerminating(); }

// Builds all that the thread needs before its host thread can run; returns 0 or a failure status.
// kthread_ must already name the guest object, and that object must be in the object table. Memory
// allocated before an early return stays in the fields, from which the destructor frees it.
u32 KernelThread::Create() {
  GuestAddressSpace* space = GetAddressSpace();
  const u32 process = GetProcessAddress();
  u32 default_stack = 0, tls_data = 0, slot_count = RoundTLSSlotCount(0);
  if (process != 0) {
    default_stack = LoadBE<u32>(Guest(process + 0x1C));
    tls_data = (LoadBE<u32>(Guest(process + 0x24)) + 3) & ~3u;
    // The process gives the slot area in bytes, four to a slot: 0x100 means 64 slots. The data
    // size above is rounded up to 4, so 0x15 becomes 0x18.
    slot_count = LoadBE<u16>(Guest(process + 0x2C)) / 4;
  }
  const u32 stack_size = ComputeStackSize(params_.stack_size, default_stack, kMinimumThreadStack);
  auto stack = AllocateGuestStack(space, stack_size, tls_data + 4 * slot_count, guest_);
  if (!stack) return 0xC0000017;
  stack_ = *stack;
  scratch_ = space->SystemHeapAlloc(64, 32, 1);
  tls_pointer_ = stack_.top;
  // Static data comes first and the slots follow it. With tls_data 0x18, slot 3 lies at top + 0x18
  // + 12, which is top + 0x24.
  tls_slot_base_ = stack_.top + tls_data;
  space->Zero(tls_pointer_, tls_data + 4 * slot_count);
  if (process != 0) {
    const u32 template_size = LoadBE<u32>(Guest(process + 0x28));
    if (template_size != 0) {
      const u32 template_address = LoadBE<u32>(Guest(process + 0x20));
      // The smaller of the two sizes bounds the copy, and what the template does not cover stays
      // zero. An unreadable template does not fail the creation.
      if (auto source = CheckGuestRange(*space, template_address, std::min(tls_data, template_size), GuestAccess::kRead)) {
        std::memcpy(Guest(tls_pointer_), source->data(), source->size());
      }
    }
  }
  tls_slot_count_ = slot_count;

  pcr_ = space->SystemHeapAlloc(kPCRSize, 32, 1);
  if (pcr_ == 0) {
    log::Write(g_system_log, log::kWarning, "Unable to allocate thread state block");
    return 0xC0000017;
  }
  space->Zero(pcr_, kPCRSize);
  {
    // A stop recorded before the state existed is passed on to it under the lock. Execute calls
    // CheckStop before it runs any body.
    std::lock_guard lock(thread_mutex_);
    state_ = std::make_unique<ThreadState>(thread_id_, stack_.top, pcr_, space, &runtime_);
    if (early_stop_ || (guest_ && IsTitleTerminating())) state_->RequestStop();
  }
  // The topmost 80 bytes of the stack form a zeroed first frame, and r1 starts at its low end.
  space->Zero(stack_.top - 80, 80);
  state_->GetContext()->r1 = stack_.top - 80;
  log::Write(g_system_log, log::kProgress, "KernelThread{:08X} ({:X}) Stack: {:08X}-{:08X}", handle_, thread_id_,
             stack_.limit, stack_.top);

  u8 cpu = 0;
  // A thread made by a guest thread inherits its creator's processor number; otherwise the number
  // starts at 0.
  if (KernelThread* creator = GetCallingThread(); creator != nullptr && creator->guest_ && creator->kthread_ != 0) {
    cpu = *creator->Guest(creator->kthread_ + 0xBF);
  }
  const u32 top_byte = params_.creation_flags >> 24;
  // The top byte of the flags is a mask of processors 0 to 5 whose highest set bit wins:
  // 0x04000000 gives 4, with 29 leading zeros, so processor 2. A byte of 0, or of 0x40 and above,
  // keeps the inherited number.
  if (top_byte >= 1 && top_byte < 0x40) cpu = static_cast<u8>(31 - std::countl_zero(top_byte));

  InitializeGuestObject(process, cpu);

  u8* pcr = Guest(pcr_);
  StoreBE<u32>(pcr + 0x00, tls_pointer_);
  StoreBE<u64>(pcr + 0x30, pcr_);
  ppc::PPCContext* context = state_->GetContext();
  std::memcpy(pcr + 0x38, &context, sizeof(context));  // host byte order
  StoreBE<u32>(pcr + 0x70, stack_.top);
  StoreBE<u32>(pcr + 0x74, stack_.limit);
  StoreBE<u32>(pcr + 0x100, kthread_);
  pcr[0x18] = 0;
  StoreBE<u32>(pcr + 0x150, 0);
  StoreBE<u32>(pcr + 0x2A8, pcr_ + 0x100);

  IObjectTable* table = runtime_.GetState().GetObjectTable();
  ObjectPin self = table ? table->LookupByAddress(kthread_) : ObjectPin();
  if (!self) {
    log::Write(g_system_log, log::kError, "KernelThread{:08X}: its object is not in the table", handle_);
    return 0xC0000008;
  }
  // This reference stands for the thread itself and outlasts the look-up pin, which is dropped
  // below. ReleaseSelf gives it back at the thread's end, or the failure path below does when no
  // host thread can be made.
  if (auto referenced = table->ReferenceObject(self.get()); !referenced) {
    log::Write(g_system_log, log::kError, "KernelThread{:08X}: cannot take the self reference, {}", handle_,
               referenced.error().message);
    return ToXStatus(referenced.error(), 0xC0000002);
  }
  self = ObjectPin();

  // The thread starts suspended, so platform_thread_, the name and the processor are set before
  // HostEntry runs. Start or Abandon resumes it.
  auto thread = platform::Thread::Create({kHostStackSize, true, 0}, [this] { HostEntry(); });
  if (!thread) {
    ReleaseReference();
    log::Write(g_system_log, log::kError, "CreateThread failed");
    return 0xC0000017;
  }
  {
    std::lock_guard lock(thread_mutex_);
    platform_thread_ = std::move(thread);
  }
  if (GetName().empty()) SetName(fmt::format("XThread{:04X}", platform_thread_->system_id()));
  // Either of bits 5 and 6 asks for a host priority, and bit 5 is its value: 0x20 gives 1 and 0x40
  // gives 0.
  if (params_.creation_flags & 0x60) platform_thread_->SetPriority((params_.creation_flags >> 5) & 1);
  SetActiveCPU(cpu);
  return 0;
}

// Writes the starting values of the guest thread object. The stack, the slot base, pcr_ and state_
// must be set before, since their addresses are stored here and the process lock is taken with the
// new thread's context.
void KernelThread::InitializeGuestObject(u32 process, u8 cpu) {
  u8* k = Guest(kthread_);
  // 6 is DispatchType::kThread. The signal state that follows starts at 0 and becomes 1 in
  // WriteExitState.
  k[0x00] = 6;
  StoreBE<u32>(k + 0x04, 0);
  for (u32 list : {0x08u, 0x10u, 0x40u, 0x144u, 0x154u}) StoreList(k + list, kthread_ + list);
  StoreBE<u32>(k + 0x48, kthread_);
  StoreBE<u32>(k + 0x4C, kthread_ + 0x18);
  StoreBE<u32>(k + 0x54, 0x01000201);
  StoreBE<u32>(k + 0x5C, stack_.top);
  StoreBE<u32>(k + 0x60, stack_.limit);
  StoreBE<u32>(k + 0x64, stack_.top - 0xF0);
  StoreBE<u32>(k + 0x68, tls_slot_base_);
  k[0x6C] = 0;
  // Start tests the same flag, so this byte and the host thread's suspension agree.
  k[0xBC] = params_.creation_flags & kCreateSuspended;
  StoreList(k + kKThreadAPCListHeads, kthread_ + kKThreadAPCListHeads);
  StoreList(k + kKThreadAPCListHeads + 8, kthread_ + kKThreadAPCListHeads + 8);
  StoreBE<u32>(k + 0x84, process);
  k[kKThreadAPCQueueable] = 1;
  StoreBE<u32>(k + 0x9C, 0xFDFFD7FF);
  StoreBE<u32>(k + 0xC0, pcr_ + 0x100);
  StoreBE<u32>(k + 0xC4, pcr_ + 0x100);
  k[0xBF] = cpu;
  StoreBE<u32>(k + 0xD0, stack_.top);
  StoreBE<u64>(k + 0x130, Clock::QueryGuestSystemTime());
  StoreBE<u32>(k + 0x14C, thread_id_);
  StoreBE<u32>(k + 0x150, params_.start_address);
  StoreBE<u32>(k + 0x160, 0);
  StoreBE<u32>(k + 0x16C, params_.creation_flags);
  StoreBE<u32>(k + 0x17C, 1);
  // Without a process there is no thread list to join, and the two bytes get a fixed 1 in place of
  // the process's value.
  if (process == 0) {
    k[0x72] = k[0x73] = 1;
    return;
  }
  k[0x72] = k[0x73] = *Guest(process + 0x2F);
  // Appended to the process's thread list under its spin lock, taken as the new thread.
  GuestAddressSpace& space = *GetAddressSpace();
  auto* lock = reinterpret_cast<X_KSPINLOCK*>(Guest(process));
  const u32 irql = xboxkrnl::KeKfAcquireSpinLock(space, state_->GetContext(), lock, true);
  const u32 head = process + 0x04, entry = kthread_ + 0x110;
  // Inserts at the tail of a circular list. When the list is empty the tail is the head itself, so
  // the store through `tail` sets the head's forward link. The word at +0x14 counts the linked
  // threads, and WriteExitState lowers it again.
  const u32 tail = LoadBE<u32>(Guest(head + 4));
  StoreBE<u32>(Guest(entry), head);
  StoreBE<u32>(Guest(entry + 4), tail);
  StoreBE<u32>(Guest(tail), entry);
  StoreBE<u32>(Guest(head + 4), entry);
  StoreBE<u32>(Guest(process + 0x14), LoadBE<u32>(Guest(process + 0x14)) + 1);
  xboxkrnl::KeKfReleaseSpinLock(space, state_->GetContext(), lock, irql, true);
}

void KernelThread::Start() {
  if ((params_.creation_flags & kCreateSuspended) == 0 && platform_thread_) platform_thread_->Resume();
}

// The exception unwinds to HostEntry, which hands the code to Finish, so this ends the thread that
// calls it. Inside an exit notify routine Finish catches it instead, and the code is only logged.
void KernelThread::Exit(s32 code) { throw ThreadStop{static_cast<u32>(code)}; }

void KernelThread::HostEntry() {
  // Abandon resumes a thread just to let it end; nothing may be bound or run in that case.
  if (abandoned_) return;
  platform::SEHThreadState* seh = platform::GetSEHThreadState();
  std::memset(seh, 0, sizeof(*seh));
  ThreadState::Bind(state_.get());
  platform::SetCallerThreadID(handle_);
  platform::SetCurrentThreadName(GetName());
  detail::t_calling_thread = this;
  // Published after the bindings, so whoever sees the flag set finds them made.
  running_.store(true, std::memory_order_release);
  s32 exit_code;
  try {
    exit_code = Execute();
  } catch (const ThreadStop& stop) {
    exit_code = static_cast<s32>(stop.exit_code);
  }
  Finish(exit_code);
}

// Runs on the new host thread with its state bound and returns the exit code. Host threads run
// their body right after the stop check; guest threads go through APCs and notify routines first.
s32 KernelThread::Execute() {
  log::Write(g_system_log, log::kProgress, "Execute thid {} (handle={:08X}, '{}', native={:08X})", thread_id_, handle_,
             GetName(), platform::GetCallerSystemThreadID());
  ppc::PPCContext& context = *state_->GetContext();
  // 0x1F80 sets the six SSE exception mask bits, so that floating-point errors do not trap. The
  // context keeps the same value as the register.
  context.mxcsr = _mm_getcsr() | 0x1F80;
  _mm_setcsr(context.mxcsr);
  CheckStop();
  if (!guest_) return host_body_ ? host_body_() : 0;

  DeliverAPCs();
  CallThreadNotifyRoutines(true);
  u32 target = params_.start_address;
  u64 first = params_.start_context, second = 0;
  // A startup routine is called in place of the start address, which becomes its first argument,
  // with the context as its second. Without one, the start address gets the context and a second
  // argument of 0.
  if (params_.startup_routine != 0) {
    target = params_.startup_routine;
    first = params_.start_address;
    second = params_.start_context;
  }
  FunctionDispatcher* dispatcher = runtime_.GetState().GetFunctionDispatcher();
  if (dispatcher == nullptr) {
    log::Write(g_system_log, log::kError, "KernelThread::Execute - Runtime not initialized");
    return 0;
  }
  ppc::PPCFunc* function = dispatcher->GetFunction(target);
  // An entry point with no function ends the thread with exit code 0.
  if (function == nullptr) {
    log::Write(g_system_log, log::kError, "KernelThread::Execute - No function registered at {:08X}", target);
    return 0;
  }
  context.r3 = first;
  context.r4 = second;
  // The conversion applies to the calling thread, so it has to happen here and not in Create.
  // Finish destroys the fiber.
  main_fiber_ = platform::Fiber::ConvertCurrentThread();
  log::Write(g_system_log, log::kProgress, "KernelThread::Execute - Calling function at {:08X}", target);
  u8* membase = GetAddressSpace()->GetVirtualMembase();
  const u32 r1 = static_cast<u32>(context.r1);
  const u32 frame = AllocateGuestStackFrame(context, membase, 80);
  context.r1 = frame;
  // The new frame's first word links back to the previous r1, as PowerPC frames do.
  StoreBE<u32>(membase + frame, r1);
  context.lr = FunctionDispatcher::kReturnAddress;
  function(context, membase);
  context.r1 = r1;
  // A startup routine's result is ignored and the exit code is 0; otherwise it is the low 32 bits
  // of r3.
  return params_.startup_routine != 0 ? 0 : static_cast<s32>(static_cast<u32>(context.r3));
}

// Calls each registered routine with 1 for a starting thread or 0 for an ending one. The loop runs
// over a snapshot, so a routine that changes the registrations does not disturb it. The function
// address is at +8 of a record, and a record that cannot be read there is skipped.
void KernelThread::CallThreadNotifyRoutines(bool create) {
  FunctionDispatcher* dispatcher = runtime_.GetState().GetFunctionDispatcher();
  if (registry_ == nullptr || dispatcher == nullptr) return;
  for (u32 record : registry_->SnapshotNotifyRoutines()) {
    auto routine = CheckGuestRange(*GetAddressSpace(), record + 8, 4, GuestAccess::kRead);
    if (!routine) continue;
    const u64 argument = create ? 1 : 0;
    dispatcher->ExecuteTrap(state_.get(), LoadBE<u32>(routine->data()), &argument, 1);
  }
}

// Tears the thread down on its own host thread, after the body has returned or was stopped. The
// steps depend on their order, since the later ones remove what the earlier ones use.
void KernelThread::Finish(s32 exit_code) {
  // The stop that may have ended the body must not end the notify routines as well.
  state_->ClearStop();
  if (guest_ && !IsTitleTerminating()) {
    try {
      CallThreadNotifyRoutines(false);
    } catch (const ThreadStop& stop) {
      log::Write(g_system_log, log::kDetail, "KernelThread{:08X} exited with code {} inside a thread notify routine",
                 handle_, static_cast<s32>(stop.exit_code));
    }
  }
  finishing_.store(true, std::memory_order_release);
  *Guest(kthread_ + 0xBE) = 1;
  RundownAPCs();
  // Comes while the thread is still bound: the CPU time is recorded only on the thread itself, and
  // the guest locks here and in FreeStack are taken with the caller's context. ReleaseSelf removes
  // the binding, so it goes last.
  WriteExitState(static_cast<u32>(exit_code));
  FreeStack();
  if (main_fiber_ != nullptr) {
    main_fiber_->Destroy();
    main_fiber_ = nullptr;
  }
  ReleaseSelf();
}

// The exchange lets only the first call through, so the self reference is given back once.
void KernelThread::ReleaseSelf() {
  if (released_once_.exchange(true, std::memory_order_acq_rel)) return;
  running_.store(false, std::memory_order_release);
  if (detail::t_calling_thread == this) detail::t_calling_thread = nullptr;
  // The registry may let go of this thread below; nothing of it is touched afterwards.
  ReleaseReference();
  if (registry_ != nullptr) registry_->ThreadFinished(this);
}

// Ends a thread that was never started. The flag is set before the resume because HostEntry tests
// it first. The loop waits for the host thread to end, so a thread must not call this on itself.
void KernelThread::Abandon() {
  abandoned_ = true;
  if (platform_thread_) {
    platform_thread_->Resume();
    while (!platform_thread_->has_ended()) platform::Wait(platform_thread_.get(), false, platform::kInfinite);
  }
  WriteExitState(0xC000010A);
}

// Marks the guest object as ended and signalled, then takes it off its process's thread list.
// Finish calls it on the thread itself, Abandon from another one.
void KernelThread::WriteExitState(u32 status) {
  if (kthread_ == 0) return;
  u8* k = Guest(kthread_);
  k[0xBE] = 1;
  k[0x6C] = 4;
  // The clock measures the calling thread, so its value is right only when that is this thread.
  if (IsInThread(this)) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(platform::GetCurrentThreadCPUTime());
    StoreBE<u32>(k + 0x58, static_cast<u32>(ms.count()));
  }
  StoreBE<u64>(k + 0x138, Clock::QueryGuestSystemTime());
  StoreBE<u32>(k + 0x140, status);
  // Signalled after the exit time and status are stored, so that they are there to be read.
  StoreBE<u32>(k + 0x04, 1);
  const u32 process = LoadBE<u32>(k + 0x84);
  if (process == 0 || state_ == nullptr) return;
  KernelThread* caller = GetCallingThread();
  // A caller without a guest context borrows this thread's own to take the lock.
  ppc::PPCContext* context = caller && caller->state_ ? caller->state_->GetContext() : state_->GetContext();
  GuestAddressSpace& space = *GetAddressSpace();
  auto* lock = reinterpret_cast<X_KSPINLOCK*>(Guest(process));
  const u32 irql = xboxkrnl::KeKfAcquireSpinLock(space, context, lock, caller != nullptr);
  const u32 entry = kthread_ + 0x110;
  const u32 next = LoadBE<u32>(Guest(entry)), previous = LoadBE<u32>(Guest(entry + 4));
  // Zero links mean the entry is not in the list. They are stored below after the unlinking, so a
  // second call neither touches the neighbours nor lowers the count again.
  if (next != 0 && previous != 0) {
    StoreBE<u32>(Guest(previous), next);
    StoreBE<u32>(Guest(next + 4), previous);
    StoreBE<u32>(Guest(entry), 0);
    StoreBE<u32>(Guest(entry + 4), 0);
    StoreBE<u32>(Guest(process + 0x14), LoadBE<u32>(Guest(process + 0x14)) - 1);
  }
  xboxkrnl::KeKfReleaseSpinLock(space, context, lock, irql, caller != nullptr);
}

void KernelThread::FreeStack() {
  // Finish frees the stack first and the destructor calls this again; the cleared base makes that
  // second call do nothing.
  if (stack_.base == 0) return;
  const u32 kernel_block = runtime_.GetState().GetKernelBlockAddress();
  KernelThread* caller = GetCallingThread();
  ppc::PPCContext* context = caller && caller->state_ ? caller->state_->GetContext()
                             : state_                 ? state_->GetContext()
                                                      : nullptr;
  if (kernel_block != 0 && context != nullptr) {
    GuestAddressSpace& space = *GetAddressSpace();
    auto* lock = reinterpret_cast<X_KSPINLOCK*>(Guest(kernel_block + kTLSLockOffset));
    const u32 irql = xboxkrnl::KeKfAcquireSpinLock(space, context, lock, caller != nullptr);
    // The slots lie in the same reservation as the stack. With the count at 0 before the release,
    // GetTLSValue and SetTLSValue refuse every slot instead of reaching into freed memory.
    tls_slot_count_ = 0;
    xboxkrnl::KeKfReleaseSpinLock(space, context, lock, irql, caller != nullptr);
  } else {
    tls_slot_count_ = 0;
  }
  FreeGuestStack(GetAddressSpace(), stack_.base);
  stack_ = {};
}

// Gives back the reference taken in Create. Finish runs outside the try block of HostEntry, so an
// exception let out here would leave the host thread's entry function; it is logged instead.
void KernelThread::ReleaseReference() {
  try {
    IObjectTable* table = runtime_.GetState().GetObjectTable();
    ObjectPin self = table ? table->LookupByAddress(kthread_) : ObjectPin();
    if (!self) {
      log::Write(g_system_log, log::kWarning, "KernelThread{:08X}: its object has left the table", handle_);
      return;
    }
    // The pin keeps the record alive during this call, and its release at the end of the try block
    // may destroy it.
    if (auto released = table->DereferenceObject(self.get()); !released) {
      log::Write(g_system_log, log::kWarning, "KernelThread{:08X}: the self reference was not released, {}", handle_,
                 released.error().message);
    }
  } catch (const std::exception& error) {
    log::Write(g_system_log, log::kError, "teardown step failed, {}", error.what());
  } catch (...) {
    log::Write(g_system_log, log::kError, "teardown step failed, unknown exception");
  }
}

u32 KernelThread::GetLastError() { return kthread_ ? LoadBE<u32>(Guest(kthread_ + 0x160)) : 0; }
void KernelThread::SetLastError(u32 error) {
  if (kthread_) StoreBE<u32>(Guest(kthread_ + 0x160), error);
}

void KernelThread::SetName(std::string_view name) {
  std::lock_guard lock(name_mutex_);
  name_ = fmt::format("{} ({:08X})", name, handle_);
  const size_t length = std::min<size_t>(name_.size(), 63);
  // IdentifyForCrash reads the buffer without the lock. The length is 0 while the bytes change, so
  // a reader that comes in between gets an empty name.
  crash_name_length_.store(0, std::memory_order_release);
  std::memcpy(crash_name_, name_.data(), length);
  crash_name_[length] = '\0';
  crash_name_length_.store(static_cast<u8>(length), std::memory_order_release);
  if (platform_thread_) platform_thread_->SetName(name_);
}

std::string KernelThread::GetName() const {
  std::lock_guard lock(name_mutex_);
  return name_;
}

// Runs in the fault handler, so it takes no lock and allocates nothing. `capacity` includes the
// terminator: 16 leaves room for 15 characters, and 0 leaves `name` untouched. False means that
// the calling thread is not a KernelThread.
bool KernelThread::IdentifyForCrash(u32* thread_id, char* name, size_t capacity) noexcept {
  const KernelThread* thread = detail::t_calling_thread;
  if (thread == nullptr) return false;
  *thread_id = thread->thread_id_;
  if (capacity != 0) {
    const size_t length = std::min<size_t>(thread->crash_name_length_.load(std::memory_order_acquire), capacity - 1);
    std::memcpy(name, thread->crash_name_, length);
    name[length] = '\0';
  }
  return true;
}

void KernelThread::SetPriority(s32 priority) {
  priority_ = priority;
  // The guest sees the priority clamped to 0..31, even when the settings keep the host priority
  // unchanged.
  if (kthread_) *Guest(kthread_ + 0x70) = static_cast<u8>(std::clamp(priority, 0, 31));
  if (GetRuntimeSettings().ignore_thread_priorities.Get() || !platform_thread_) return;
  // The host step comes from the unclamped value: 20 gives 1, 17 gives 0, and -40 gives -2 while
  // the guest byte is 0.
  const s32 step = priority > 34 ? 2 : priority > 17 ? 1 : priority < -34 ? -2 : priority < -17 ? -1 : 0;
  platform_thread_->SetPriority(step);
}

s32 KernelThread::GetHostPriority() const { return platform_thread_ ? platform_thread_->priority() : 0; }

// The guest records get the number in any case. The host thread is pinned only when the machine
// has at least six hardware threads and the settings allow it.
void KernelThread::SetActiveCPU(u8 cpu) {
  if (guest_ && kthread_) *Guest(kthread_ + 0xBF) = cpu;
  if (pcr_) *Guest(pcr_ + 0x10C) = cpu;
  if (std::thread::hardware_concurrency() < 6) {
    static std::once_flag warned;
    std::call_once(warned, [] {
      log::Write(g_system_log, log::kWarning, "Too few processor cores - scheduling will be wonky");
    });
    return;
  }
  if (!GetRuntimeSettings().ignore_thread_affinities.Get() && platform_thread_) {
    // Processor 2 gives mask 4. Masking with 63 keeps the shift within the 64-bit width.
    platform_thread_->SetAffinityMask(u64{1} << (cpu & 63));
  }
}

// Reads the number back from guest memory, so a value the title stored there itself counts. Host
// threads use the copy in the pcr_ block.
u8 KernelThread::GetActiveCPU() const {
  if (guest_ && kthread_) return *Guest(kthread_ + 0xBF);
  if (pcr_) return *Guest(pcr_ + 0x10C);
  return 0;
}

bool KernelThread::SetAffinity(u32 mask) {
  // Only the six low bits name processors, and the highest one set is chosen: 0x0A gives 3.
  if (mask == 0 || mask > 63) return false;
  SetActiveCPU(static_cast<u8>(31 - std::countl_zero(mask)));
  return true;
}

bool KernelThread::GetTLSValue(u32 slot, u32* value) const {
  if (slot >= tls_slot_count_) return false;
  *value = LoadBE<u32>(Guest(tls_slot_base_ + 4 * slot));
  return true;
}

bool KernelThread::SetTLSValue(u32 slot, u32 value) {
  // Also fails once FreeStack has set the count to 0.
  if (slot >= tls_slot_count_) return false;
  StoreBE<u32>(Guest(tls_slot_base_ + 4 * slot), value);
  return true;
}

// A host thread that binds a ThreadState to run guest code without a KernelThread counts as the
// guest thread of that state: its id, its handle (the caller id) and its stop byte.
u32 KernelThread::GetCurrentThreadHandle() noexcept {
  if (KernelThread* thread = GetCallingThread()) return thread->handle_;
  return ThreadState::Get() ? platform::GetCallerThreadID() : 0;
}

u32 KernelThread::GetCurrentThreadID() noexcept {
  if (KernelThread* thread = GetCallingThread()) return thread->thread_id_;
  ThreadState* state = ThreadState::Get();
  return state ? state->GetThreadID() : 0;
}

u32 KernelThread::GetCurrentKThreadAddress() noexcept {
  if (KernelThread* thread = GetCallingThread()) return thread->kthread_;
  ThreadState* state = ThreadState::Get();
  if (!state || !state->GetAddressSpace()) return 0;
  // Without a KernelThread the address comes from the block r13 points to, at +0x100, where Create
  // stores kthread_. The range is checked because r13 may hold any value; an unreadable word gives
  // 0.
  const u32 pcr = static_cast<u32>(state->GetContext()->r13);
  if (pcr == 0) return 0;
  auto word = CheckGuestRange(*state->GetAddressSpace(), pcr + 0x100, 4, GuestAccess::kRead);
  return word ? LoadBE<u32>(word->data()) : 0;
}

}  // namespace kiv::kernel
