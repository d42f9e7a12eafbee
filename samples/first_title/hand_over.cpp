// The hand-over, as the translator would emit it. Every kernel call goes through its import slot
// (lwz, mtctr, bctrl): the slot holds the thunk address the loader bound it to, and the guest
// function table after the image holds the thunk's host function, which calls the kernel's body.
#include "first_title/hand_over.h"

#include "first_title/guest_calls.h"

extern "C" {
void __imp__ExCreateThread(kiv::ppc::PPCContext& ctx, std::uint8_t* base);
void __imp__NtCreateEvent(kiv::ppc::PPCContext& ctx, std::uint8_t* base);
void __imp__ObReferenceObjectByHandle(kiv::ppc::PPCContext& ctx, std::uint8_t* base);
void __imp__ObDereferenceObject(kiv::ppc::PPCContext& ctx, std::uint8_t* base);
void __imp__KeSetEvent(kiv::ppc::PPCContext& ctx, std::uint8_t* base);
void __imp__KeWaitForSingleObject(kiv::ppc::PPCContext& ctx, std::uint8_t* base);
void __imp__RtlInitializeCriticalSection(kiv::ppc::PPCContext& ctx, std::uint8_t* base);
void __imp__RtlEnterCriticalSection(kiv::ppc::PPCContext& ctx, std::uint8_t* base);
void __imp__RtlLeaveCriticalSection(kiv::ppc::PPCContext& ctx, std::uint8_t* base);
void __imp__DbgPrint(kiv::ppc::PPCContext& ctx, std::uint8_t* base);
void __imp__NtClose(kiv::ppc::PPCContext& ctx, std::uint8_t* base);
}

namespace kiv::samples::first_title {
namespace {

using kiv::ppc::PPCContext;

// Main's codes besides agreement and disagreement.
constexpr std::uint32_t kMainCodeUnbound = 2;        // an import slot does not hold its thunk
constexpr std::uint32_t kMainCodeKernelRefused = 3;  // creating the event or the worker failed

// Must pass before the first Call, because CallThroughSlot computes a table position from the
// slot's word without checking it. For kNtCreateEvent (1) the slot at kResult + 0x34 must hold
// kEntry + 0x110.
bool ImportsAreBound(const std::uint8_t* base) {
  for (unsigned i = 0; i < kHandOverImportCount; ++i) {
    const auto import = static_cast<HandOverImport>(i);
    if (Word(base, SlotOf(import)) != ThunkOf(import)) return false;
  }
  return true;
}

// Takes the low 32 bits of r3, where 0 means success. The next Call overwrites r3, so read it
// first.
std::uint32_t Status(const PPCContext& ctx) { return static_cast<std::uint32_t>(ctx.r3); }

// Arguments left out are passed as 0, so no register from r3 to r9 carries a stale value into the
// kernel.
void Call(PPCContext& ctx, std::uint8_t* base, HandOverImport import, std::uint64_t r3, std::uint64_t r4 = 0,
          std::uint64_t r5 = 0, std::uint64_t r6 = 0, std::uint64_t r7 = 0, std::uint64_t r8 = 0,
          std::uint64_t r9 = 0) {
  ctx.r3 = r3;
  ctx.r4 = r4;
  ctx.r5 = r5;
  ctx.r6 = r6;
  ctx.r7 = r7;
  ctx.r8 = r8;
  ctx.r9 = r9;
  CallThroughSlot(ctx, base, SlotOf(import));
}

// Runs on the new thread with the record's address in r3, which main passed to ExCreateThread as
// kHandOver.
void Worker(PPCContext& ctx, std::uint8_t* base) {
  const std::uint32_t record = static_cast<std::uint32_t>(ctx.r3);
  // The thread may run before main has stored the work, so it reads the record only after the
  // event is set.
  Call(ctx, base, kKeWaitForSingleObject, Word(base, record + (kHandOverEvent - kHandOver)));
  Call(ctx, base, kRtlEnterCriticalSection, kSection);
  const std::uint32_t work = Word(base, record + (kHandOverWork - kHandOver));
  const std::uint32_t answer = 2 * work;
  SetWord(base, record + (kHandOverAnswer - kHandOver), answer);
  Call(ctx, base, kRtlLeaveCriticalSection, kSection);
  Call(ctx, base, kDbgPrint, kWorkerFormat, work, answer);
  // DbgPrint's call has overwritten r3; the answer goes back in as the exit code that main
  // compares.
  ctx.r3 = answer;
}

}  // namespace

// Once the event exists, success and failure share the teardown at the end, so a new failure path
// must reach it instead of returning early.
void HandWorkToAWorker(PPCContext& ctx, std::uint8_t* base) {
  if (!ImportsAreBound(base)) {
    ctx.r3 = kMainCodeUnbound;
    return;
  }
  // The event starts unsignalled (last argument 0), which keeps the worker waiting until main sets
  // it.
  Call(ctx, base, kNtCreateEvent, kEventHandle, 0, kSynchronizationEvent, 0);
  if (Status(ctx) != 0) {
    ctx.r3 = kMainCodeKernelRefused;
    return;
  }
  const std::uint32_t event_handle = Word(base, kEventHandle);
  // Waiting and setting take the object's guest address, not the handle, so it is stored in the
  // record where the worker finds it.
  Call(ctx, base, kObReferenceObjectByHandle, event_handle, 0, kHandOverEvent);
  const std::uint32_t referenced = Status(ctx);
  // The section must be ready before the worker exists, since both threads enter it.
  Call(ctx, base, kRtlInitializeCriticalSection, kSection);
  // Starting from the reference's status makes a failed reference skip both the thread creation
  // and the hand-over.
  std::uint32_t created = referenced;
  if (referenced == 0) {
    // The flag makes the kernel store the KTHREAD's address in kWorkerThread, which the later wait
    // and the exit code read both use.
    Call(ctx, base, kExCreateThread, kWorkerThread, 0, 0, 0, kWorker, kHandOver, kCreateReturningKThread);
    created = Status(ctx);
  }
  std::uint32_t main_code = kMainCodeKernelRefused;
  if (created == 0) {
    Call(ctx, base, kRtlEnterCriticalSection, kSection);
    SetWord(base, kHandOverWork, kWork);
    Call(ctx, base, kRtlLeaveCriticalSection, kSection);
    // Set only after the work is stored, so the woken worker reads 21 and not an earlier word.
    Call(ctx, base, kKeSetEvent, Word(base, kHandOverEvent), 0, 0);

    const std::uint32_t worker = Word(base, kWorkerThread);
    Call(ctx, base, kKeWaitForSingleObject, worker, 0, 0, 0, 0);
    // Read after the wait on the thread, as the exit code is stored when the worker ends.
    const std::uint32_t worker_code = Word(base, worker + kKThreadExitCode);
    Call(ctx, base, kRtlEnterCriticalSection, kSection);
    const std::uint32_t answer = Word(base, kHandOverAnswer);
    Call(ctx, base, kRtlLeaveCriticalSection, kSection);
    // With work 21 both the exit code and the record's answer must be 42; checking them only
    // against each other would accept two equal wrong values.
    main_code = worker_code == answer && answer == 2 * kWork ? kMainCodeAgreed : kMainCodeDisagreed;
    SetWord(base, kWorkerCode, worker_code);
    Call(ctx, base, kDbgPrint, kMainFormat, worker_code, main_code);
  }
  // Balances the reference taken above; when that failed there is none to release.
  if (referenced == 0) Call(ctx, base, kObDereferenceObject, Word(base, kHandOverEvent));
  Call(ctx, base, kNtClose, event_handle);
  SetWord(base, kMainCode, main_code);
  // Set last, because the teardown calls leave their own values in r3.
  ctx.r3 = main_code;
}

// Holds 12 entries, the worker and 11 thunks, with no zero entry at the end, so users need
// kHandOverFunctionCount. As the size is fixed, a forgotten entry still compiles and leaves a zero
// mapping.
constinit const kiv::ppc::PPCFunctionMapping kHandOverFunctions[kHandOverFunctionCount] = {
    {kWorker, &Worker},
    {ThunkOf(kExCreateThread), &Thunk<&__imp__ExCreateThread>},
    {ThunkOf(kNtCreateEvent), &Thunk<&__imp__NtCreateEvent>},
    {ThunkOf(kObReferenceObjectByHandle), &Thunk<&__imp__ObReferenceObjectByHandle>},
    {ThunkOf(kObDereferenceObject), &Thunk<&__imp__ObDereferenceObject>},
    {ThunkOf(kKeSetEvent), &Thunk<&__imp__KeSetEvent>},
    {ThunkOf(kKeWaitForSingleObject), &Thunk<&__imp__KeWaitForSingleObject>},
    {ThunkOf(kRtlInitializeCriticalSection), &Thunk<&__imp__RtlInitializeCriticalSection>},
    {ThunkOf(kRtlEnterCriticalSection), &Thunk<&__imp__RtlEnterCriticalSection>},
    {ThunkOf(kRtlLeaveCriticalSection), &Thunk<&__imp__RtlLeaveCriticalSection>},
    {ThunkOf(kDbgPrint), &Thunk<&__imp__DbgPrint>},
    {ThunkOf(kNtClose), &Thunk<&__imp__NtClose>},
};

}  // namespace kiv::samples::first_title
