// The dispatcher-object exports: in-place initialisation of the title's own events, semaphores,
// mutants and timers, named creation behind handles, the operations on both kinds, and the waits
// with the console's time-out convention and APC delivery.
#include "kernel/xboxkrnl/dispatcher_objects.h"

#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/status.h"
#include "kernel/log_categories.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/guest_range.h"
#include "kernel/objects/kernel_object.h"
#include "kernel/objects/kernel_thread.h"
#include "kernel/objects/object_table.h"
#include "kernel/objects/waits.h"
#include "kernel/xboxkrnl/calling_thread_state.h"
#include "kernel/xboxkrnl/export_frame.h"

namespace kiv::kernel::xboxkrnl {
namespace {

// Gives a title its events, semaphores, mutants and timers by pairing a record in guest memory
// with a host object from the object table, which does the signalling and waiting. Ke functions
// find the host object by the record's guest address and Nt functions by handle, and both hold an
// ObjectPin while they use it. In-place initialisers fill the record before asking the table for
// its host object. The Nt creators try to open an existing name before they make anything new.
// Waits resolve their objects before blocking, and an alerted wait runs the thread's APCs before
// it returns.
constexpr u32 kStatusSuccess = 0;
constexpr u32 kStatusObjectNameExists = 0x40000000;
constexpr u32 kStatusInvalidHandle = 0xC0000008;
constexpr u32 kStatusInvalidParameter = 0xC000000D;
constexpr u32 kStatusAccessViolation = 0xC0000005;
constexpr u32 kStatusObjectTypeMismatch = 0xC0000024;
constexpr u32 kStatusObjectNameCollision = 0xC0000035;
constexpr u32 kStatusSemaphoreLimitExceeded = 0xC000012B;
constexpr u32 kOpenIfExists = 0x80;
// The wait reason the Nt waits pass (not observable).
constexpr u32 kUserRequest = 6;
// NtSignalAndWaitForSingleObjectEx passes this mode because it takes none from the title; the
// other waits forward the caller's processor mode.
constexpr u32 kUserMode = 1;

// Guest object body sizes of the named creators.
constexpr u32 kEventBodySize = 16;
// The size given to the table must cover what the matching body writer stores. The 16 and 20 agree
// with X_ERWLOCK's asserted offsets, where the event runs from 16 to 32 and the semaphore from 32
// to 52.
constexpr u32 kSemaphoreBodySize = 20;
constexpr u32 kMutantBodySize = 32;
constexpr u32 kTimerBodySize = 128;

// Looked up through the calling thread's runtime on each use, so nothing here keeps a table across
// calls.
ObjectTable& Objects() { return *CallingRuntime().GetState().GetObjectTable(); }

// One null test covers both an empty pin and an object of another type. The result is a plain
// pointer that does not keep the object alive, so the pin has to outlive its use. Passing a
// temporary pin works only where the result is merely compared with null, as the initialisers do.
template <typename T>
T* PayloadOf(const ObjectPin& pin) {
  return pin ? pin->As<T>() : nullptr;
}

// The guest record at `address` when all of it can be written; null otherwise.
template <typename T>
T* WritableRecord(u32 address) {
  // The whole record is checked at once, so callers can store to each field afterwards without
  // further checks. Address ranges that fail give null, and the initialisers then return without
  // changing anything.
  auto bytes = CheckGuestRange(CallingAddressSpace(), address, sizeof(T), GuestAccess::kWrite);
  return bytes ? reinterpret_cast<T*>(bytes->data()) : nullptr;
}

// An empty wait list points both links at itself.
void InitializeWaitList(X_DISPATCH_HEADER& header, u32 address) {
  // The links hold guest addresses, not host pointers, because the title itself can walk the list.
  // They point at the list head inside the header, not at the start of the record, so the record's
  // own guest address is needed here.
  const u32 list = address + offsetof(X_DISPATCH_HEADER, wait_list);
  header.wait_list.flink = be_ptr<X_LIST_ENTRY>(list);
  header.wait_list.blink = be_ptr<X_LIST_ENTRY>(list);
}

// The inserted byte of a timer, which an expiry on the dispatch thread clears meanwhile.
std::atomic_ref<u8> InsertedByte(X_KTIMER& timer) { return std::atomic_ref<u8>(timer.header.inserted); }

// A guest time-out given by address: the signed count it holds, or none for address 0.
struct GuestTimeout {
  // The three outcomes are a value (present), no time-out given (not present, still readable) and
  // an address that cannot be read (not readable). get() returns null for both of the last two, so
  // code that must tell them apart tests readable. The pointer from get() refers to this struct,
  // which therefore has to live until the wait has returned.
  s64 value = 0;
  bool present = false;
  bool readable = true;
  const s64* get() const noexcept { return present ? &value : nullptr; }
};
GuestTimeout ReadTimeout(GuestPtr<be<s64>> timeout) {
  GuestTimeout read;
  if (timeout.address() == 0) return read;
  // Only address 0 means that no time-out was given; any other address must have 8 readable bytes.
  auto bytes = CheckGuestRange(CallingAddressSpace(), timeout.address(), 8, GuestAccess::kRead);
  if (!bytes) {
    read.readable = false;
    return read;
  }
  // The count is big-endian in guest memory and is converted here, so the waits and timers receive
  // it in host order.
  read.value = LoadBE<s64>(bytes->data());
  read.present = true;
  return read;
}

// The end of every alertable wait that was alerted: the calling thread's APCs run before the
// export returns.
u32 DeliverAfterAlert(u32 result, u32 alertable) {
  // Both conditions are needed: a wait that was satisfied or timed out leaves pending APCs alone,
  // and so does one that was not alertable. The wait result is passed on unchanged, so the title
  // still sees that it was alerted.
  if (alertable != 0 && result == kStatusUserAPC) {
    if (KernelThread* thread = KernelThread::GetCallingThread()) thread->DeliverAPCs();
  }
  return result;
}

// Shared by the exported wait and the one the kernel calls directly, which differ only in how they
// obtain the time-out. The object may be of any dispatcher type, since the header in guest memory
// is accepted whatever its type.
u32 WaitForGuestObject(u32 object, u32 wait_reason, u32 processor_mode, u32 alertable, const s64* timeout) {
  // The pin lives until the function returns, so the host object stays referenced through the wait
  // and through the APCs delivered after it.
  ObjectPin pin = Objects().GetOrCreateGuestObject(object, kAnyHeaderType);
  if (!pin) {
    log::Write(g_kernel_log, log::kWarning, "KeWaitForSingleObject({:08X}) found no object", object);
    return kStatusWaitAbandoned;
  }
  return DeliverAfterAlert(Wait(CallingRuntime(), pin, wait_reason, processor_mode, alertable, timeout), alertable);
}

// Resolves every handle to a pin before waiting, so one bad handle ends the call with no wait
// begun and the pins already taken released by the array's destructor. The handles must be
// readable host memory; the export copies them out of guest memory first.
u32 WaitForHandles(u32 count, const be<u32>* handles, u32 wait_type, u32 processor_mode, u32 alertable,
                   const s64* timeout) {
  // This test must come before the loop, because the pin array has exactly this many slots. A
  // count equal to the limit is accepted.
  if (count > platform::kMaximumWaitObjects) return kStatusWaitFailed;
  ObjectTable& table = Objects();
  std::array<ObjectPin, platform::kMaximumWaitObjects> pins;
  for (u32 i = 0; i < count; ++i) {
    pins[i] = table.LookupByHandle(handles[i]);
    if (!pins[i]) return kStatusInvalidParameter;
  }
  // The span covers just the first count pins, so the empty slots behind them never reach the
  // wait.
  return DeliverAfterAlert(WaitMultiple(CallingRuntime(), std::span(pins.data(), count), wait_type, kUserRequest,
                                        processor_mode, alertable, timeout),
                           alertable);
}

// --- Events -------------------------------------------------------------------------------------

void InitializeEvent(u32 address, u32 type, u32 state) {
  // Initialises the event at an address, reusing the host object already known there when its
  // reset behaviour matches. Otherwise the old association is dropped, the record is rebuilt from
  // zero and a new host object is requested. An address that cannot be written is ignored.
  auto* event = WritableRecord<X_KEVENT>(address);
  if (!event) return;
  ObjectTable& table = Objects();
  {
    // LookupByAddress is used here, not GetOrCreateGuestObject, because the record may hold no
    // valid header yet. The surrounding block ends the pin before ForgetGuestObject runs below.
    ObjectPin known = table.LookupByAddress(address);
    EventObject* host = PayloadOf<EventObject>(known);
    // Type 0 is manual reset and type 1 is auto reset. Initialising a known manual-reset event
    // with type 0 gives true == true and reuses it; with type 1 it gives true == false and falls
    // through to a fresh object. The type <= 1 test keeps a value such as 5 from passing as auto
    // reset.
    if (host && type <= 1 && host->IsManualReset() == (type == 0)) {
      event->header.type = static_cast<u8>(type);
      event->header.signal_state = static_cast<s32>(state);
      // The reused host object carries its own state, so it has to be set or reset to agree with
      // the signal state just written. The wait list is left as it is on this path.
      if (state != 0) {
        (void)host->Set();
      } else {
        (void)host->Reset();
      }
      return;
    }
  }
  // The old host object has to go first; otherwise the table could hand the same object back
  // below, with the wrong reset behaviour or of another type.
  table.ForgetGuestObject(address);
  *event = X_KEVENT{};
  event->header.type = static_cast<u8>(type);
  event->header.signal_state = static_cast<s32>(state);
  InitializeWaitList(event->header, address);
  // Asked for last, when type, signal state and wait list are all in place, so the host object is
  // never made over a half-written record. Failure is only logged, as the function has no status
  // to return.
  if (!PayloadOf<EventObject>(table.GetOrCreateGuestObject(address, type))) {
    log::Write(g_kernel_log, log::kWarning, "KeInitializeEvent({:08X}) could not create the event", address);
  }
}

// The operation is a template argument, so set, reset and pulse share the lookup, the warning and
// the zero result when no event is found. The lookup also adopts an event whose record the title
// filled in itself, without calling the initialiser.
template <u32 (*Operation)(EventObject&)>
u32 OperateOnGuestEvent(u32 address, const char* name) {
  ObjectPin pin = Objects().GetOrCreateGuestObject(address, kAnyHeaderType);
  EventObject* event = PayloadOf<EventObject>(pin);
  if (!event) {
    log::Write(g_kernel_log, log::kWarning, "{}({:08X}) found no event", name, address);
    return 0;
  }
  return Operation(*event);
}

// Plain functions that wrap the member calls, because the templates take a function over
// EventObject& as their argument.
u32 SetOf(EventObject& event) { return event.Set(); }
u32 ResetOf(EventObject& event) { return event.Reset(); }
u32 PulseOf(EventObject& event) { return event.Pulse(); }

u32 KeResetEvent(GuestPtr<X_KEVENT> event) { return OperateOnGuestEvent<ResetOf>(event.address(), "KeResetEvent"); }
u32 KePulseEvent(GuestPtr<X_KEVENT> event) { return OperateOnGuestEvent<PulseOf>(event.address(), "KePulseEvent"); }

// The handle counterpart of OperateOnGuestEvent: it returns a status and hands the operation's own
// result back through previous_state. With a handle of no event, previous_state is left untouched.
template <u32 (*Operation)(EventObject&)>
u32 OperateOnEventHandle(u32 handle, be<u32>* previous_state) {
  ObjectPin pin = Objects().LookupByHandle(handle);
  EventObject* event = PayloadOf<EventObject>(pin);
  if (!event) return kStatusInvalidHandle;
  const u32 result = Operation(*event);
  // The pointer is optional; NtClearEvent passes null because it has no such output.
  if (previous_state) *previous_state = result;
  return kStatusSuccess;
}

u32 NtPulseEvent(u32 handle, GuestPtr<be<u32>> previous_state) {
  return OperateOnEventHandle<PulseOf>(handle, previous_state.get());
}

// --- Semaphores ---------------------------------------------------------------------------------

void InitializeSemaphore(u32 address, u32 count, u32 limit) {
  // Unlike InitializeEvent, this never reuses a known host object, so count and limit always start
  // afresh from the arguments.
  auto* semaphore = WritableRecord<X_KSEMAPHORE>(address);
  if (!semaphore) return;
  ObjectTable& table = Objects();
  table.ForgetGuestObject(address);
  semaphore->header.type = static_cast<u8>(DispatchType::kSemaphore);
  InitializeWaitList(semaphore->header, address);
  // The current count lives in the header's signal state and the maximum in its own field. Both
  // must be stored before the host object is requested below.
  semaphore->header.signal_state = static_cast<s32>(count);
  semaphore->limit = static_cast<s32>(limit);
  if (!PayloadOf<SemaphoreObject>(table.GetOrCreateGuestObject(address, 5))) {
    log::Write(g_kernel_log, log::kWarning, "KeInitializeSemaphore({:08X}) could not create the semaphore", address);
  }
}

// Returns the count from before the release, or 0 with a warning when no semaphore is found at the
// address. The adjustment is reinterpreted as signed, as the host semaphore expects.
u32 ReleaseGuestSemaphore(u32 address, u32 adjustment) {
  ObjectPin pin = Objects().GetOrCreateGuestObject(address, kAnyHeaderType);
  SemaphoreObject* semaphore = PayloadOf<SemaphoreObject>(pin);
  if (!semaphore) {
    log::Write(g_kernel_log, log::kWarning, "KeReleaseSemaphore({:08X}) found no semaphore", address);
    return 0;
  }
  s32 previous = 0;
  (void)semaphore->Release(static_cast<s32>(adjustment), &previous);
  return static_cast<u32>(previous);
}

// Where KeReleaseSemaphore answers with the count alone, this returns a status and gives the count
// through the optional pointer.
u32 NtReleaseSemaphore(u32 handle, u32 count, GuestPtr<be<u32>> previous_count) {
  ObjectPin pin = Objects().LookupByHandle(handle);
  SemaphoreObject* semaphore = PayloadOf<SemaphoreObject>(pin);
  s32 previous = 0;
  u32 status = kStatusInvalidHandle;
  if (semaphore) {
    status = semaphore->Release(static_cast<s32>(count), &previous) ? kStatusSuccess : kStatusSemaphoreLimitExceeded;
  }
  // Written on every path, so a handle that names no semaphore stores 0 here along with the
  // invalid-handle status.
  if (previous_count) *previous_count = static_cast<u32>(previous);
  return status;
}

// --- Mutants ------------------------------------------------------------------------------------

void KeInitializeMutant(GuestPtr<X_KMUTANT> mutant_pointer, u32 initial_owner) {
  // A mutant can start owned by the calling thread. As with the semaphore, any host object known
  // at the address is dropped first, and the new one is requested only once owner and signal state
  // are stored.
  const u32 address = mutant_pointer.address();
  auto* mutant = WritableRecord<X_KMUTANT>(address);
  if (!mutant) return;
  ObjectTable& table = Objects();
  table.ForgetGuestObject(address);
  mutant->header.type = static_cast<u8>(DispatchType::kMutant);
  InitializeWaitList(mutant->header, address);
  u32 owner = 0;
  if (initial_owner != 0) {
    // The owner is recorded as the guest address of the thread's KTHREAD, which is 0 when the
    // caller has none. The mutant then starts free, despite initial_owner.
    owner = KernelThread::GetCurrentKThreadAddress();
    if (owner == 0) log::Write(g_kernel_log, log::kWarning, "KeInitializeMutant with an initial owner and no thread");
  }
  // A mutant's signal state is 1 when free and 0 when held once. It is derived from owner, not
  // from initial_owner, so the record never claims to be held without naming a holder.
  mutant->header.signal_state = owner != 0 ? 0 : 1;
  mutant->owner_thread = be_ptr<X_KTHREAD>(owner);
  mutant->abandoned = 0;
  (void)table.GetOrCreateGuestObject(address, 2);
}

// Releases the host mutant first and then mirrors the outcome into the guest record. The return
// value is either a failure status or the previous signal state, so callers have to tell the two
// apart.
u32 KeReleaseMutant(GuestPtr<X_KMUTANT> mutant_pointer, Unused, u32 abandoned, Unused) {
  const u32 address = mutant_pointer.address();
  ObjectPin pin = Objects().GetOrCreateGuestObject(address, kAnyHeaderType);
  MutantObject* host = PayloadOf<MutantObject>(pin);
  if (!host) return kStatusInvalidHandle;
  s32 previous = 0;
  const u32 status = host->Release(abandoned != 0, &previous);
  // NT failure codes have the top bit set and so are negative as signed numbers. Returning here
  // leaves the guest record unchanged when the host refuses the release.
  if (static_cast<s32>(status) < 0) return status;
  if (auto* mutant = WritableRecord<X_KMUTANT>(address)) {
    if (abandoned != 0) {
      // Abandoning frees the mutant outright, whatever its recursion depth, so the state goes
      // straight to 1 and not up by one.
      mutant->header.signal_state = 1;
      mutant->abandoned = 1;
      mutant->owner_thread = be_ptr<X_KTHREAD>(0);
    } else {
      mutant->header.signal_state = previous + 1;
      // The unsigned comparison is true for 0 to 0x7FFFFFFE, the values whose successor is
      // positive. If previous is 0, the state becomes 1 and the owner is cleared. If previous is
      // -1, a mutant held twice, the state becomes 0, the comparison sees 0xFFFFFFFF, and the
      // owner stays.
      if (static_cast<u32>(previous) <= 0x7FFFFFFE) mutant->owner_thread = be_ptr<X_KTHREAD>(0);
    }
  }
  return static_cast<u32>(previous);
}

// Never abandons and asks for no previous count. The host's status is returned as it is, and the
// guest body is not written here.
u32 NtReleaseMutant(u32 handle) {
  ObjectPin pin = Objects().LookupByHandle(handle);
  MutantObject* mutant = PayloadOf<MutantObject>(pin);
  return mutant ? mutant->Release(false, nullptr) : kStatusInvalidHandle;
}

// --- Timers -------------------------------------------------------------------------------------

void KeInitializeTimerEx(GuestPtr<X_KTIMER> timer_pointer, u32 type, u32 process_type) {
  // Writes a stopped, unsignalled timer and then requests its host object. The dpc field is not
  // written here; KeSetTimerEx fills it each time the timer is set.
  const u32 address = timer_pointer.address();
  auto* timer = WritableRecord<X_KTIMER>(address);
  if (!timer) return;
  ObjectTable& table = Objects();
  table.ForgetGuestObject(address);
  InitializeWaitList(timer->header, address);
  // Timer types follow one another in the header's numbering, so type 0 is stored as 8 and type 1
  // as 9. The host object is requested with kAnyHeaderType, so this byte must be written before
  // that request.
  timer->header.type = static_cast<u8>(type + 8);
  timer->header.size = static_cast<u8>(process_type);
  // Goes through the atomic accessor like every other access to this byte. Relaxed order is
  // enough, since the previous host object was dropped above and the new one does not exist yet.
  InsertedByte(*timer).store(0, std::memory_order_relaxed);
  timer->header.signal_state = 0;
  timer->due_time = 0;
  timer->timer_list.flink = be_ptr<X_LIST_ENTRY>(0);
  timer->timer_list.blink = be_ptr<X_LIST_ENTRY>(0);
  timer->period = 0;
  if (!PayloadOf<TimerObject>(table.GetOrCreateGuestObject(address, kAnyHeaderType))) {
    log::Write(g_kernel_log, log::kWarning, "KeInitializeTimerEx({:08X}) could not create the timer", address);
  }
}

// Stops the timer, rewrites its record and starts it again. The result tells whether the timer was
// still inserted: the first call on a fresh timer returns 0, and a second call before expiry or
// cancellation returns 1.
u32 KeSetTimerEx(u32 address, s64 due_time, u32 period, u32 dpc) {
  ObjectPin pin = Objects().GetOrCreateGuestObject(address, kAnyHeaderType);
  TimerObject* host = PayloadOf<TimerObject>(pin);
  // Host object and writable record are folded into one test, so the timer is not cancelled unless
  // both are there.
  auto* timer = host ? WritableRecord<X_KTIMER>(address) : nullptr;
  if (!timer) return 0;
  (void)host->Cancel();
  // Marked as inserted before the host timer starts, because the expiry clears this byte on
  // another thread. If it were set after SetDPC, a very short timer could expire first and then be
  // left marked as inserted for good. The exchange yields the old value in the same step, for the
  // return value.
  const u8 was_inserted = InsertedByte(*timer).exchange(1, std::memory_order_acq_rel);
  timer->header.signal_state = 0;
  timer->due_time = static_cast<u64>(due_time);
  timer->period = static_cast<s32>(period);
  timer->dpc = be_ptr<X_KDPC>(dpc);
  const u32 status = host->SetDPC(CallingRuntime(), address, due_time, period, dpc);
  // The timer did not start, so no expiry will come to clear the byte; it is taken back here. The
  // caller still gets the earlier inserted state, not the failure.
  if (static_cast<s32>(status) < 0) InsertedByte(*timer).store(0, std::memory_order_release);
  return was_inserted != 0 ? 1 : 0;
}

u32 KeSetTimer(u32 address, s64 due_time, u32 dpc) { return KeSetTimerEx(address, due_time, 0, dpc); }

// Returns 1 only if this call is the one that cleared the inserted byte. When an expiry clears it
// first, the exchange sees 0 and the title learns that the timer was no longer pending. The host
// timer is cancelled before the byte is cleared.
u32 KeCancelTimer(GuestPtr<X_KTIMER> timer_pointer) {
  const u32 address = timer_pointer.address();
  ObjectPin pin = Objects().GetOrCreateGuestObject(address, kAnyHeaderType);
  if (TimerObject* host = PayloadOf<TimerObject>(pin)) (void)host->Cancel();
  auto* timer = WritableRecord<X_KTIMER>(address);
  if (!timer) return 0;
  return InsertedByte(*timer).exchange(0, std::memory_order_acq_rel) != 0 ? 1 : 0;
}

u32 NtSetTimerEx(u32 handle, GuestPtr<be<s64>> due_time, u32 apc_routine, Unused, u32 apc_context, u32 resume,
                 u32 period) {
  ObjectPin pin = Objects().LookupByHandle(handle);
  TimerObject* timer = PayloadOf<TimerObject>(pin);
  if (!timer) return kStatusInvalidHandle;
  const GuestTimeout due = ReadTimeout(due_time);
  // A due time is required here, unlike a wait's time-out: address 0 gives an invalid-parameter
  // status and an unreadable address an access violation. The timer is not touched in either case.
  if (!due.present) return due.readable ? kStatusInvalidParameter : kStatusAccessViolation;
  return timer->Set(CallingRuntime(), due.value, period, apc_routine, apc_context, resume != 0);
}

u32 NtCancelTimer(u32 handle, GuestPtr<be<u32>> current_state) {
  ObjectPin pin = Objects().LookupByHandle(handle);
  TimerObject* timer = PayloadOf<TimerObject>(pin);
  const u32 status = timer ? timer->Cancel() : kStatusInvalidHandle;
  // Always stores 0 when the pointer is given, even for a handle that names no timer.
  if (current_state) *current_state = 0;
  return status;
}

// --- Named creation -----------------------------------------------------------------------------

// The kinds the Nt creators make, with how each writes its guest body.
struct CreatedKind {
  // The kind is compared with that of an object opened by name; the size tells the table how much
  // guest body to provide.
  ObjectKind kind;
  u32 body_size;
};

// Step 1 of named creation: a name that resolves opens the existing object (or refuses); returns
// the status to answer, or none when the object is to be created.
std::optional<u32> OpenExisting(ObjectTable& table, CreatedKind created, u32 attributes, be<u32>* handle_out) {
  // No attributes, an empty name and a name that does not resolve all lead to the same answer:
  // nothing to open, so the caller goes on to create.
  if (attributes == 0) return std::nullopt;
  auto name = NameFromAttributes(CallingAddressSpace(), attributes);
  if (!name) return ToXStatus(name.error(), kStatusAccessViolation);
  if (name->empty()) return std::nullopt;
  auto opened = table.OpenByName(*name);
  if (!opened) return std::nullopt;
  const u32 handle = *opened;
  auto flags = CheckGuestRange(CallingAddressSpace(), attributes + 8, 4, GuestAccess::kRead);
  // The open-if bit is read from the flags word at offset 8 of the attributes. If that word cannot
  // be read, the bit counts as clear and an existing name is refused.
  const bool open_if = flags && (LoadBE<u32>(flags->data()) & kOpenIfExists) != 0;
  bool same_kind = false;
  {
    ObjectPin pin = table.LookupByHandle(handle);
    // Opening by name does not look at the kind, so it is checked here. The inner block lets go of
    // the pin before the handle is closed further down.
    same_kind = pin && pin->GetKind() == created.kind;
  }
  if (same_kind && open_if) {
    // The handle opened above must end up somewhere: it passes to the title, or is closed when
    // there is nowhere to store it.
    if (handle_out) {
      *handle_out = handle;
    } else {
      (void)table.CloseHandle(handle);
    }
    return kStatusObjectNameExists;
  }
  (void)table.CloseHandle(handle);
  if (handle_out) *handle_out = 0;
  // Suppose an event already has the name and NtCreateSemaphore asks for it: with open-if set the
  // answer is 0xC0000024, without it 0xC0000035. Asking for an event without open-if also gives
  // 0xC0000035, although the kinds agree.
  return open_if ? kStatusObjectTypeMismatch : kStatusObjectNameCollision;
}

// Steps 3 to 6: the host object into the table with its guest body, written by `write_body`.
template <typename WriteBody>
u32 CreateNew(ObjectTable& table, std::unique_ptr<KernelObject> object, CreatedKind created, u32 attributes,
              be<u32>* handle_out, WriteBody write_body) {
  // The table takes ownership of the host object here, so from now on it is reached only through
  // the handle.
  auto inserted = table.Create(std::move(object), attributes, created.body_size);
  if (!inserted) {
    const u32 status = ToXStatus(inserted.error(), 0xC0000002);
    return status;
  }
  const u32 handle = *inserted;
  bool refused = false;
  {
    ObjectPin pin = table.LookupByHandle(handle);
    if (pin) {
      const u32 body = pin->GetBodyAddress();
      u8* const membase = CallingAddressSpace().GetVirtualMembase();
      // The writer gets the body twice: as a guest address for the list links and as a host
      // pointer for the stores. A body address of 0 means there is no guest body to fill.
      if (body != 0) write_body(body, membase + body);
      // A semaphore whose host wait handle is null cannot be waited on. The creation is then
      // undone below: the handle is closed, 0 is stored and an invalid-parameter status is
      // returned.
      if (SemaphoreObject* semaphore = pin->As<SemaphoreObject>()) refused = semaphore->GetWaitHandle() == nullptr;
    }
  }
  if (refused) {
    (void)table.CloseHandle(handle);
    if (handle_out) *handle_out = 0;
    return kStatusInvalidParameter;
  }
  if (handle_out) *handle_out = handle;
  return kStatusSuccess;
}

// Unchecked, unlike WritableRecord: it relies on the table having provided a body of the size
// passed to Create.
template <typename Header>
Header& BodyAs(u8* body) {
  return *reinterpret_cast<Header*>(body);
}

// Type 0 makes a manual-reset event and any other value an auto-reset one. When the name exists,
// OpenExisting answers and the initial state is ignored.
u32 NtCreateEvent(GuestPtr<be<u32>> handle_out, GuestPtr<void> attributes, u32 type, u32 initial_state) {
  ObjectTable& table = Objects();
  constexpr CreatedKind kCreated{ObjectKind::kEvent, kEventBodySize};
  if (auto status = OpenExisting(table, kCreated, attributes.address(), handle_out.get())) return *status;
  auto object = KernelObject::Make<EventObject>(type == 0, initial_state != 0);
  return CreateNew(table, std::move(object), kCreated, attributes.address(), handle_out.get(),
                   [&](u32 address, u8* body) {
                     auto& event = BodyAs<X_KEVENT>(body);
                     event.header.type = static_cast<u8>(type);
                     event.header.signal_state = static_cast<s32>(initial_state);
                     InitializeWaitList(event.header, address);
                   });
}

u32 NtCreateSemaphore(GuestPtr<be<u32>> handle_out, GuestPtr<void> attributes, u32 initial_count, u32 maximum_count) {
  ObjectTable& table = Objects();
  constexpr CreatedKind kCreated{ObjectKind::kSemaphore, kSemaphoreBodySize};
  if (auto status = OpenExisting(table, kCreated, attributes.address(), handle_out.get())) return *status;
  // The count and limit are not tested here; CreateNew finds out from the missing wait handle if
  // the host could not make the semaphore.
  auto object = KernelObject::Make<SemaphoreObject>(static_cast<s32>(initial_count), static_cast<s32>(maximum_count));
  return CreateNew(table, std::move(object), kCreated, attributes.address(), handle_out.get(),
                   [&](u32 address, u8* body) {
                     auto& semaphore = BodyAs<X_KSEMAPHORE>(body);
                     semaphore.header.type = static_cast<u8>(DispatchType::kSemaphore);
                     semaphore.header.signal_state = static_cast<s32>(initial_count);
                     InitializeWaitList(semaphore.header, address);
                     semaphore.limit = static_cast<s32>(maximum_count);
                   });
}

u32 NtCreateMutant(GuestPtr<be<u32>> handle_out, GuestPtr<void> attributes, u32 initial_owner) {
  ObjectTable& table = Objects();
  constexpr CreatedKind kCreated{ObjectKind::kMutant, kMutantBodySize};
  if (auto status = OpenExisting(table, kCreated, attributes.address(), handle_out.get())) return *status;
  auto object = KernelObject::Make<MutantObject>(initial_owner != 0, 0u, nullptr);
  return CreateNew(table, std::move(object), kCreated, attributes.address(), handle_out.get(),
                   [&](u32 address, u8* body) {
                     auto& mutant = BodyAs<X_KMUTANT>(body);
                     // As in KeInitializeMutant, the guest body shows the mutant as held only when
                     // the calling thread has a KTHREAD address.
                     const u32 owner = initial_owner != 0 ? KernelThread::GetCurrentKThreadAddress() : 0;
                     mutant.header.type = static_cast<u8>(DispatchType::kMutant);
                     mutant.header.signal_state = owner != 0 ? 0 : 1;
                     mutant.owner_thread = be_ptr<X_KTHREAD>(owner);
                     InitializeWaitList(mutant.header, address);
                   });
}

// Read from guest memory for the header of new timers. It falls back to 0 when there is no kernel
// block or the byte cannot be read, so timer creation does not fail over it.
u8 TitleProcessType() {
  const u32 kernel_block = CallingRuntime().GetState().GetKernelBlockAddress();
  if (kernel_block == 0) return 0;
  auto byte = CheckGuestRange(CallingAddressSpace(), kernel_block + kTitleProcessOffset + 0x2F, 1, GuestAccess::kRead);
  return byte ? (*byte)[0] : 0;
}

u32 NtCreateTimer(GuestPtr<be<u32>> handle_out, GuestPtr<void> attributes, u32 type) {
  ObjectTable& table = Objects();
  constexpr CreatedKind kCreated{ObjectKind::kTimer, kTimerBodySize};
  if (auto status = OpenExisting(table, kCreated, attributes.address(), handle_out.get())) return *status;
  // Checked only after the name lookup, so opening an existing timer succeeds whatever type was
  // passed.
  if (type > 1) return kStatusInvalidParameter;
  auto object = KernelObject::Make<TimerObject>(type);
  const u8 process_type = TitleProcessType();
  return CreateNew(table, std::move(object), kCreated, attributes.address(), handle_out.get(),
                   [&](u32 address, u8* body) {
                     auto& timer = BodyAs<X_KTIMER>(body);
                     timer.header.type = static_cast<u8>(type + 8);
                     timer.header.size = process_type;
                     InitializeWaitList(timer.header, address);
                   });
}

// --- Waits --------------------------------------------------------------------------------------

u32 KeWaitForSingleObjectExport(u32 object, u32 wait_reason, u32 processor_mode, u32 alertable, Timeout timeout) {
  return WaitForGuestObject(object, wait_reason, processor_mode, alertable, timeout.value);
}

// The handle is resolved before the wait, so an unknown one returns at once with 0xC0000008. The
// local time-out has to stay in scope, because the wait is given a pointer into it.
u32 NtWaitForSingleObjectEx(u32 handle, u32 processor_mode, u32 alertable, GuestPtr<be<s64>> timeout_pointer) {
  const GuestTimeout timeout = ReadTimeout(timeout_pointer);
  ObjectPin pin = Objects().LookupByHandle(handle);
  if (!pin) return kStatusInvalidHandle;
  return DeliverAfterAlert(Wait(CallingRuntime(), pin, kUserRequest, processor_mode, alertable, timeout.get()),
                           alertable);
}

u32 KeWaitForMultipleObjects(u32 count, GuestPtr<be<u32>> objects, u32 wait_type, u32 wait_reason,
                             u32 processor_mode, u32 alertable, GuestPtr<be<s64>> timeout_pointer) {
  if (count > platform::kMaximumWaitObjects) return kStatusWaitFailed;
  const GuestTimeout timeout = ReadTimeout(timeout_pointer);
  // The limit was tested first, so count * 4 cannot wrap round and pass the range check with too
  // small a size.
  auto addresses = CheckGuestRange(CallingAddressSpace(), objects.address(), count * 4, GuestAccess::kRead);
  if (!addresses) return kStatusInvalidParameter;
  ObjectTable& table = Objects();
  std::array<ObjectPin, platform::kMaximumWaitObjects> pins;
  for (u32 i = 0; i < count; ++i) {
    // Each entry is the guest address of an object, not a handle, and may be one that is adopted
    // on this first use. All are pinned before the wait starts.
    pins[i] = table.GetOrCreateGuestObject(LoadBE<u32>(addresses->data() + 4 * i), kAnyHeaderType);
    if (!pins[i]) return kStatusInvalidParameter;
  }
  return DeliverAfterAlert(WaitMultiple(CallingRuntime(), std::span(pins.data(), count), wait_type, wait_reason,
                                        processor_mode, alertable, timeout.get()),
                           alertable);
}

u32 NtWaitForMultipleObjectsExExport(u32 count, GuestPtr<be<u32>> handles, u32 wait_type, u32 processor_mode,
                                     u32 alertable, Timeout timeout) {
  if (count > platform::kMaximumWaitObjects) return kStatusWaitFailed;
  auto bytes = CheckGuestRange(CallingAddressSpace(), handles.address(), count * 4, GuestAccess::kRead);
  if (!bytes) return kStatusInvalidParameter;
  std::array<be<u32>, platform::kMaximumWaitObjects> copied;
  // The handles are copied but stay big-endian, as WaitForHandles expects. Working from the copy
  // means that a title thread writing to its array cannot change them during the lookup.
  std::memcpy(copied.data(), bytes->data(), count * 4);
  return WaitForHandles(count, copied.data(), wait_type, processor_mode, alertable, timeout.value);
}

u32 NtSignalAndWaitForSingleObjectEx(u32 signal_handle, u32 wait_handle, u32 alertable, Unused,
                                     GuestPtr<be<s64>> timeout_pointer) {
  const GuestTimeout timeout = ReadTimeout(timeout_pointer);
  ObjectTable& table = Objects();
  ObjectPin signal = table.LookupByHandle(signal_handle);
  ObjectPin wait = table.LookupByHandle(wait_handle);
  // Both handles are checked before anything is signalled, so a bad wait handle leaves the first
  // object untouched.
  if (!signal || !wait) return kStatusInvalidHandle;
  return DeliverAfterAlert(
      SignalAndWait(CallingRuntime(), signal, wait, kUserRequest, kUserMode, alertable, timeout.get()), alertable);
}

void KeInitializeEventExport(GuestPtr<X_KEVENT> event, u32 type, u32 state) {
  InitializeEvent(event.address(), type, state);
}
void KeInitializeSemaphoreExport(GuestPtr<X_KSEMAPHORE> semaphore, u32 count, u32 limit) {
  InitializeSemaphore(semaphore.address(), count, limit);
}
u32 KeReleaseSemaphoreExport(u32 semaphore, Unused, u32 adjustment, Unused) {
  return ReleaseGuestSemaphore(semaphore, adjustment);
}
u32 KeSetEventExport(u32 event, Unused, Unused) { return OperateOnGuestEvent<SetOf>(event, "KeSetEvent"); }
u32 NtSetEventExport(u32 handle, GuestPtr<be<u32>> previous_state) { return NtSetEvent(handle, previous_state.get()); }

}  // namespace

// The increment and wait arguments are accepted to match the console's signature and have no
// effect.
u32 KeSetEvent(u32 event, u32, u32) { return OperateOnGuestEvent<SetOf>(event, "KeSetEvent"); }

u32 KeWaitForSingleObject(u32 object, u32 wait_reason, u32 processor_mode, u32 alertable, const u64* timeout) {
  s64 ticks = 0;
  // The bits are taken over unchanged, so the u64 0xFFFFFFFFFFFFD8F0 becomes -10000, a relative
  // wait of one millisecond in 100 ns units. A null pointer stays null and does not turn into 0,
  // which would be a poll.
  if (timeout) ticks = std::bit_cast<s64>(*timeout);
  return WaitForGuestObject(object, wait_reason, processor_mode, alertable, timeout ? &ticks : nullptr);
}

u32 NtSetEvent(u32 handle, be<u32>* previous_state) { return OperateOnEventHandle<SetOf>(handle, previous_state); }

u32 NtClearEvent(u32 handle) { return OperateOnEventHandle<ResetOf>(handle, nullptr); }

// For callers inside the kernel that hold the handles in host-accessible memory, so there is no
// guest range check or copy as in the export.
u32 NtWaitForMultipleObjectsEx(u32 count, const be<u32>* handles, u32 wait_type, u32 processor_mode, u32 alertable,
                               const u64* timeout) {
  s64 ticks = 0;
  if (timeout) ticks = std::bit_cast<s64>(*timeout);
  return WaitForHandles(count, handles, wait_type, processor_mode, alertable, timeout ? &ticks : nullptr);
}

void KeInitializeEvent(u32 event, u32 type, u32 state) { InitializeEvent(event, type, state); }
void KeInitializeSemaphore(u32 semaphore, u32 count, u32 limit) { InitializeSemaphore(semaphore, count, limit); }
u32 KeReleaseSemaphore(u32 semaphore, u32, u32 adjustment, u32) { return ReleaseGuestSemaphore(semaphore, adjustment); }

}  // namespace kiv::kernel::xboxkrnl

namespace xk = kiv::kernel::xboxkrnl;
// Names that also have a directly callable version with different parameter types are bound to
// their Export variant, which takes the guest pointer, time-out and unused-argument types.
KIV_WRAPPED_EXPORT(KeInitializeEvent, xk::KeInitializeEventExport)
KIV_WRAPPED_EXPORT(KeSetEvent, xk::KeSetEventExport)
KIV_WRAPPED_EXPORT(KePulseEvent, xk::KePulseEvent)
KIV_WRAPPED_EXPORT(KeResetEvent, xk::KeResetEvent)
KIV_WRAPPED_EXPORT(NtCreateEvent, xk::NtCreateEvent)
KIV_WRAPPED_EXPORT(NtSetEvent, xk::NtSetEventExport)
KIV_WRAPPED_EXPORT(NtPulseEvent, xk::NtPulseEvent)
KIV_WRAPPED_EXPORT(NtClearEvent, xk::NtClearEvent)
KIV_WRAPPED_EXPORT(KeInitializeSemaphore, xk::KeInitializeSemaphoreExport)
KIV_WRAPPED_EXPORT(KeReleaseSemaphore, xk::KeReleaseSemaphoreExport)
KIV_WRAPPED_EXPORT(NtCreateSemaphore, xk::NtCreateSemaphore)
KIV_WRAPPED_EXPORT(NtReleaseSemaphore, xk::NtReleaseSemaphore)
KIV_WRAPPED_EXPORT(KeInitializeMutant, xk::KeInitializeMutant)
KIV_WRAPPED_EXPORT(KeReleaseMutant, xk::KeReleaseMutant)
KIV_WRAPPED_EXPORT(NtCreateMutant, xk::NtCreateMutant)
KIV_WRAPPED_EXPORT(NtReleaseMutant, xk::NtReleaseMutant)
KIV_WRAPPED_EXPORT(KeInitializeTimerEx, xk::KeInitializeTimerEx)
KIV_WRAPPED_EXPORT(KeSetTimerEx, xk::KeSetTimerEx)
KIV_WRAPPED_EXPORT(KeSetTimer, xk::KeSetTimer)
KIV_WRAPPED_EXPORT(KeCancelTimer, xk::KeCancelTimer)
KIV_WRAPPED_EXPORT(NtCreateTimer, xk::NtCreateTimer)
KIV_WRAPPED_EXPORT(NtSetTimerEx, xk::NtSetTimerEx)
KIV_WRAPPED_EXPORT(NtCancelTimer, xk::NtCancelTimer)
KIV_WRAPPED_EXPORT(KeWaitForSingleObject, xk::KeWaitForSingleObjectExport)
KIV_WRAPPED_EXPORT(NtWaitForSingleObjectEx, xk::NtWaitForSingleObjectEx)
KIV_WRAPPED_EXPORT(KeWaitForMultipleObjects, xk::KeWaitForMultipleObjects)
KIV_WRAPPED_EXPORT(NtWaitForMultipleObjectsEx, xk::NtWaitForMultipleObjectsExExport)
KIV_WRAPPED_EXPORT(NtSignalAndWaitForSingleObjectEx, xk::NtSignalAndWaitForSingleObjectEx)
