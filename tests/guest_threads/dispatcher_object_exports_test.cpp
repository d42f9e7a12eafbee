// Events, semaphores, mutants, timers and the waits through their guest entries.
#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "base/capture_sink.h"
#include "base/clock.h"
#include "base/thread_stop.h"
#include "export_fixture.h"
#include "kernel/objects/kernel_object.h"
#include "kernel/xboxkrnl/dispatcher_objects.h"
#include "support/platform_wait_helpers.h"

KIV_DECLARE_IMP(KeInitializeEvent);
KIV_DECLARE_IMP(KeSetEvent);
KIV_DECLARE_IMP(KeResetEvent);
KIV_DECLARE_IMP(KePulseEvent);
KIV_DECLARE_IMP(NtCreateEvent);
KIV_DECLARE_IMP(NtSetEvent);
KIV_DECLARE_IMP(NtPulseEvent);
KIV_DECLARE_IMP(NtClearEvent);
KIV_DECLARE_IMP(KeInitializeSemaphore);
KIV_DECLARE_IMP(KeReleaseSemaphore);
KIV_DECLARE_IMP(NtCreateSemaphore);
KIV_DECLARE_IMP(NtReleaseSemaphore);
KIV_DECLARE_IMP(KeInitializeMutant);
KIV_DECLARE_IMP(KeReleaseMutant);
KIV_DECLARE_IMP(NtCreateMutant);
KIV_DECLARE_IMP(NtReleaseMutant);
KIV_DECLARE_IMP(KeInitializeTimerEx);
KIV_DECLARE_IMP(KeSetTimerEx);
KIV_DECLARE_IMP(KeSetTimer);
KIV_DECLARE_IMP(KeCancelTimer);
KIV_DECLARE_IMP(NtCreateTimer);
KIV_DECLARE_IMP(NtSetTimerEx);
KIV_DECLARE_IMP(NtCancelTimer);
KIV_DECLARE_IMP(KeWaitForSingleObject);
KIV_DECLARE_IMP(NtWaitForSingleObjectEx);
KIV_DECLARE_IMP(KeWaitForMultipleObjects);
KIV_DECLARE_IMP(NtWaitForMultipleObjectsEx);
KIV_DECLARE_IMP(NtSignalAndWaitForSingleObjectEx);
KIV_DECLARE_IMP(NtQueueApcThread);

namespace kiv::test {
namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// The NTSTATUS values that the entries return in r3.
constexpr u32 kTimeout = 0x102;
constexpr u32 kInvalidHandle = 0xC0000008;
constexpr u32 kInvalidParameter = 0xC000000D;

// Runs the entries as a title would, with arguments in guest registers and records in guest
// memory. The helpers build those records and return guest addresses, so results are checked both
// in the returned status and in the bytes the entry left behind.
class DispatcherObjectExports : public ExportTest {
 protected:
  // A guest X_OBJECT_ATTRIBUTES naming `name`, with the attribute word.
  u32 Attributes(const char* name, u32 attributes) {
    // One block holds three parts: the 12-byte attributes, the 8-byte counted string at +12 and
    // the text at +20. The text has room for 64 bytes and nothing checks the length, so names must
    // stay within that.
    const u32 record = Guest(12 + 8 + 64);
    const u32 ansi = record + 12;
    const u32 text = ansi + 8;
    std::memcpy(membase() + text, name, std::strlen(name));
    Store<u16>(ansi, static_cast<u16>(std::strlen(name)));
    Store<u16>(ansi + 2, 64);
    Store(ansi + 4, text);
    Store(record, 0u);
    Store(record + 4, ansi);
    // With 0x80 set, a create call opens an existing object of that name; with 0 an existing name
    // is an error.
    Store(record + 8, attributes);
    return record;
  }
  // A guest big-endian time-out word.
  u32 TimeoutWord(s64 ticks) {
    // Counts 100 ns units: negative is relative to now, positive is an absolute system time and 0
    // only polls.
    const u32 word = Guest(8);
    Store<u64>(word, static_cast<u64>(ticks));
    return word;
  }
  // Prefilled with 0xEEEEEEEE, so that a stored 0 can be told from a word the call left alone.
  u32 Out() {
    const u32 word = Guest(4);
    Store(word, 0xEEEEEEEEu);
    return word;
  }
  // Type 0 is manual reset and type 1 auto reset; a nonzero state creates the event set.
  u32 NewEvent(u32 type, u32 state) {
    const u32 out = Out();
    EXPECT_EQ(Call(KIV_EXPORT_ENTRY(NtCreateEvent), {out, 0, type, state}), 0u);
    return Load(out);
  }
  // Builds the event in the title's own memory, with no handle; the Ke entries take its address.
  u32 GuestEvent(u32 type, u32 state) {
    const u32 event = Guest(16);
    Call(KIV_EXPORT_ENTRY(KeInitializeEvent), {event, type, state});
    return event;
  }
  // Not alertable. A timeout_word of 0 is a null pointer and waits without limit, unlike the
  // address of a word that holds 0.
  u64 Wait(u32 object, u32 timeout_word) {
    return Call(KIV_EXPORT_ENTRY(KeWaitForSingleObject), {object, 0, 0, 0, timeout_word});
  }
};

TEST_F(DispatcherObjectExports, NamedCreationMatrix) {
  const u32 existing = Out();
  ASSERT_EQ(Call(KIV_EXPORT_ENTRY(NtCreateEvent), {existing, Attributes("Shared", 0), 0, 0}), 0u);
  const u32 event_handle = Load(existing);
  struct Case {
    ppc::PPCFunc* create;
    u32 attributes;
    u32 status;
    bool stores_handle;
  };
  // With 0x80 the type decides: an event opens the event, while a semaphore or mutant gets the
  // type mismatch 0xC0000024. Without it the name collision 0xC0000035 comes first, whatever the
  // type.
  const Case cases[] = {
      {KIV_EXPORT_ENTRY(NtCreateEvent), 0x80, 0x40000000, true},
      {KIV_EXPORT_ENTRY(NtCreateEvent), 0, 0xC0000035, false},
      {KIV_EXPORT_ENTRY(NtCreateSemaphore), 0x80, 0xC0000024, false},
      {KIV_EXPORT_ENTRY(NtCreateSemaphore), 0, 0xC0000035, false},
      {KIV_EXPORT_ENTRY(NtCreateMutant), 0x80, 0xC0000024, false},
      {KIV_EXPORT_ENTRY(NtCreateTimer), 0, 0xC0000035, false},
  };
  for (const Case& c : cases) {
    const u32 out = Out();
    // The lower-case name must find "Shared", so lookup ignores case. The values 1, 1 suit each of
    // the four create calls, which leaves the name to decide the status.
    EXPECT_EQ(Call(c.create, {out, Attributes("shared", c.attributes), 1, 1}), c.status);
    if (c.stores_handle) {
      EXPECT_NE(Load(out), 0u);
      // Opening gives a second handle to the same object, not a copy of the object.
      EXPECT_NE(Load(out), event_handle);
      ObjectPin opened = table_->LookupByHandle(Load(out));
      ObjectPin first = table_->LookupByHandle(event_handle);
      EXPECT_EQ(opened.get(), first.get());
    } else {
      // A refused name still writes the handle variable, replacing 0xEEEEEEEE with 0.
      EXPECT_EQ(Load(out), 0u);
    }
  }
  // Opened with no handle variable: the new handle is closed again.
  const size_t handles = table_->LookupByHandle(event_handle)->GetHandles().size();
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(NtCreateEvent), {0, Attributes("SHARED", 0x80), 0, 0}), 0x40000000u);
  EXPECT_EQ(table_->LookupByHandle(event_handle)->GetHandles().size(), handles);
  // Absent names are created; the body is written.
  const u32 out = Out();
  // 0x80 on a name that doesn't exist creates the object and answers plain 0, not 0x40000000.
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(NtCreateSemaphore), {out, Attributes("Fresh", 0x80), 2, 5}), 0u);
  ObjectPin semaphore = table_->LookupByHandle(Load(out));
  ASSERT_TRUE(semaphore);
  const u32 body = semaphore->GetBodyAddress();
  // The guest body mirrors the object: type byte 5, count 2 at +4, an empty wait list at +8 whose
  // two links point to itself, and the limit 5 at +16.
  EXPECT_EQ(membase()[body], 5u);
  EXPECT_EQ(Load(body + 4), 2u);
  EXPECT_EQ(Load(body + 8), body + 8);
  EXPECT_EQ(Load(body + 12), body + 8);
  EXPECT_EQ(Load(body + 16), 5u);
  // A timer of type 2 is refused when no object of that name exists.
  const u32 timer_out = Out();
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(NtCreateTimer), {timer_out, Attributes("NoTimer", 0), 2}), kInvalidParameter);
  // This refusal leaves the handle variable untouched, unlike the name errors above.
  EXPECT_EQ(Load(timer_out), 0xEEEEEEEEu);
}

TEST_F(DispatcherObjectExports, SemaphoreCountsAndLimits) {
  const u32 out = Out();
  // An initial count of 3 is over the limit of 2.
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(NtCreateSemaphore), {out, 0, 3, 2}), kInvalidParameter);
  EXPECT_EQ(Load(out), 0u);
  ASSERT_EQ(Call(KIV_EXPORT_ENTRY(NtCreateSemaphore), {out, 0, 1, 2}), 0u);
  const u32 handle = Load(out);
  const u32 previous = Out();
  // Count 1 plus 2 would be 3, over the limit of 2. Nothing is added, as the next release still
  // reports 1.
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(NtReleaseSemaphore), {handle, 2, previous}), 0xC000012Bu);
  EXPECT_EQ(Load(previous), 0u);  // a refused release reports no count
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(NtReleaseSemaphore), {handle, 1, previous}), 0u);
  EXPECT_EQ(Load(previous), 1u);
  // 0xF8FFFFF0 serves throughout as a handle that names no object. The previous count of 1 is
  // overwritten with 0.
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(NtReleaseSemaphore), {0xF8FFFFF0, 1, previous}), kInvalidHandle);
  EXPECT_EQ(Load(previous), 0u);

  // In place: the count and limit the title wrote, previous counts returned.
  const u32 semaphore = Guest(20);
  // Starts at count 0 with limit 3. Releasing 2 answers 0, then releasing 1 answers 2 and brings
  // the count exactly to the limit, which is still allowed.
  Call(KIV_EXPORT_ENTRY(KeInitializeSemaphore), {semaphore, 0, 3});
  EXPECT_EQ(membase()[semaphore], 5u);
  EXPECT_EQ(Load(semaphore + 16), 3u);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(KeReleaseSemaphore), {semaphore, 0, 2, 0}), 0u);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(KeReleaseSemaphore), {semaphore, 0, 1, 0}), 2u);
  EXPECT_EQ(Wait(semaphore, TimeoutWord(0)), 0u);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(KeReleaseSemaphore), {Guest(20), 0, 1, 0}), 0u);  // no header: no semaphore
}

TEST_F(DispatcherObjectExports, EventsInPlaceAndByHandle) {
  log::CaptureSink sink;
  const u32 event = GuestEvent(0, 0);
  // Initializing in place also made a host object that is found by guest address. The pin is kept
  // so that the pointer comparisons further down refer to a live object.
  ObjectPin adopted = table_->LookupByAddress(event);
  ASSERT_TRUE(adopted);
  EXPECT_EQ(Load(event + 8), event + 8);
  // The answer 1 is not the previous state, since the event was created unset.
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(KeSetEvent), {event, 1, 0}), 1u);
  EXPECT_EQ(Wait(event, TimeoutWord(0)), 0u);
  EXPECT_EQ(Wait(event, TimeoutWord(0)), 0u);  // manual reset: stays set
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(KeResetEvent), {event}), 1u);
  EXPECT_EQ(Wait(event, TimeoutWord(0)), kTimeout);
  // With no thread waiting, a pulse leaves the event unset, so the next poll times out.
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(KePulseEvent), {event}), 1u);
  EXPECT_EQ(Wait(event, TimeoutWord(0)), kTimeout);

  // A stop pending before the call: the body does not run.
  caller().RequestStop();
  EXPECT_THROW(Call(KIV_EXPORT_ENTRY(KeSetEvent), {event, 1, 0}), ThreadStop);
  // The stop must be withdrawn before the next call. That poll then times out, which proves the
  // event was not set.
  caller().ClearStop();
  EXPECT_EQ(Wait(event, TimeoutWord(0)), kTimeout);

  // The same type again keeps the host event and sets it; the other type adopts afresh.
  Store(event + 8, 0x11111111u);
  // The marker in the list link shows whether the header is rebuilt: it survives here, whereas the
  // change of type below writes a fresh self-pointing link.
  Call(KIV_EXPORT_ENTRY(KeInitializeEvent), {event, 0, 1});
  EXPECT_EQ(table_->LookupByAddress(event).get(), adopted.get());
  EXPECT_EQ(Load(event + 8), 0x11111111u);  // links left alone
  EXPECT_EQ(Load(event + 4), 1u);
  EXPECT_EQ(Wait(event, TimeoutWord(0)), 0u);
  Call(KIV_EXPORT_ENTRY(KeInitializeEvent), {event, 1, 1});
  ObjectPin readopted = table_->LookupByAddress(event);
  ASSERT_TRUE(readopted);
  EXPECT_NE(readopted.get(), adopted.get());
  EXPECT_FALSE(readopted->As<EventObject>()->IsManualReset());
  EXPECT_EQ(Load(event + 8), event + 8);
  // The first wait uses up the signal of the auto-reset event, so the second times out.
  EXPECT_EQ(Wait(event, TimeoutWord(0)), 0u);
  EXPECT_EQ(Wait(event, TimeoutWord(0)), kTimeout);  // auto reset

  // No dispatcher header there: 0 and the message.
  const u32 nothing = Guest(16);
  // 0x42 is no dispatcher object type, so the address is not adopted as an event.
  membase()[nothing] = 0x42;
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(KeSetEvent), {nothing, 0, 0}), 0u);
  EXPECT_EQ(sink.Count(fmt::format("KeSetEvent({:08X}) found no event", nothing)), 1u);

  // By handle: the previous state stored is always 1.
  const u32 handle = NewEvent(1, 0);
  const u32 previous = Out();
  // The event was created unset, yet 1 is stored here as well; callers can't learn the old state
  // from it.
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(NtSetEvent), {handle, previous}), 0u);
  EXPECT_EQ(Load(previous), 1u);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(NtSetEvent), {handle, previous}), 0u);
  EXPECT_EQ(Load(previous), 1u);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(NtClearEvent), {handle}), 0u);
  // Times out only because of the clear before it; the two sets would otherwise have satisfied
  // this wait.
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(NtWaitForSingleObjectEx), {handle, 1, 0, TimeoutWord(0)}), kTimeout);
  // The 7 makes sure that the 1 read afterwards was stored by the pulse.
  Store(previous, 7u);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(NtPulseEvent), {handle, previous}), 0u);
  EXPECT_EQ(Load(previous), 1u);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(NtSetEvent), {0xF8FFFFF0, previous}), kInvalidHandle);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(NtClearEvent), {0xF8FFFFF0}), kInvalidHandle);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(NtWaitForSingleObjectEx), {0xF8FFFFF0, 1, 0, 0}), kInvalidHandle);

  // The host-callable bodies.
  const u64 poll = 0;
  // Called directly, the bodies don't go through Call, so the caller's thread state is bound by
  // hand here and unbound at the end.
  ThreadState::Bind(&caller().thread());
  EXPECT_EQ(kernel::xboxkrnl::NtSetEvent(handle, nullptr), 0u);
  // The array is a fresh Out() word, so its one handle is 0xEEEEEEEE, which names nothing.
  EXPECT_EQ(kernel::xboxkrnl::NtWaitForMultipleObjectsEx(1, reinterpret_cast<const be<u32>*>(membase() + Out()), 0, 1,
                                                         0, &poll),
            kInvalidParameter);
  // `event` has been auto reset since its second initialization, so one set satisfies one poll
  // only.
  EXPECT_EQ(kernel::xboxkrnl::KeSetEvent(event, 0, 0), 1u);
  EXPECT_EQ(kernel::xboxkrnl::KeWaitForSingleObject(event, 0, 0, 0, &poll), 0u);
  EXPECT_EQ(kernel::xboxkrnl::KeWaitForSingleObject(event, 0, 0, 0, &poll), kTimeout);
  EXPECT_EQ(kernel::xboxkrnl::NtClearEvent(handle), 0u);
  ThreadState::Bind(nullptr);
}

TEST_F(DispatcherObjectExports, TimeoutTable) {
  const u32 event = GuestEvent(0, 0);
  EXPECT_EQ(Wait(event, TimeoutWord(0)), kTimeout);
  auto start = SteadyClock::now();
  EXPECT_EQ(Wait(event, TimeoutWord(-10 * 10000)), kTimeout);  // 10 ms relative
  EXPECT_GE(SteadyClock::now() - start, milliseconds(10));
  start = SteadyClock::now();
  // 100,000,000 units are 10 s before the present guest time.
  EXPECT_EQ(Wait(event, TimeoutWord(static_cast<s64>(Clock::QueryGuestSystemTime()) - 100000000)), kTimeout);
  EXPECT_LT(SteadyClock::now() - start, milliseconds(500));  // an absolute time in the past: at once
  // Address 0 waits until another thread sets the event.
  std::thread setter([&] {
    std::this_thread::sleep_for(milliseconds(5));
    // The second thread needs a guest caller of its own. If it sets the event before the wait
    // begins, nothing hangs, because a manual-reset event stays set.
    GuestCaller other(space_, runtime_);
    other(KIV_EXPORT_ENTRY(KeSetEvent), {event, 0, 0});
  });
  EXPECT_EQ(Wait(event, 0), 0u);
  setter.join();
  // The extremes never overflow: on a signalled object they answer at once.
  for (s64 extreme : {std::numeric_limits<s64>::min(), std::numeric_limits<s64>::max(), s64{-1}, s64{1}}) {
    // The event is still set from the thread above. The smallest s64 is the hard case, as its
    // negation doesn't fit in 64 bits.
    EXPECT_EQ(Wait(event, TimeoutWord(extreme)), 0u) << extreme;
    const u64 bits = static_cast<u64>(extreme);
    ThreadState::Bind(&caller().thread());
    // The same value again through the host body, which takes a plain host-order u64 instead of a
    // big-endian guest word.
    EXPECT_EQ(kernel::xboxkrnl::KeWaitForSingleObject(event, 0, 0, 0, &bits), 0u);
    ThreadState::Bind(nullptr);
  }
  // A negative host value is relative, not a far date.
  const u32 unset = GuestEvent(1, 0);
  // -10000 units are 1 ms. Taken as unsigned it would be an absolute time thousands of years away,
  // which the 2 s bound below would expose.
  const u64 relative = static_cast<u64>(s64{-10000});
  ThreadState::Bind(&caller().thread());
  start = SteadyClock::now();
  EXPECT_EQ(kernel::xboxkrnl::KeWaitForSingleObject(unset, 0, 0, 0, &relative), kTimeout);
  EXPECT_LT(SteadyClock::now() - start, milliseconds(2000));
  ThreadState::Bind(nullptr);
}

TEST_F(DispatcherObjectExports, MultipleWaits) {
  const u32 events[3] = {GuestEvent(0, 0), GuestEvent(0, 1), GuestEvent(0, 0)};
  const u32 array = Guest(12);
  for (u32 i = 0; i < 3; ++i) Store(array + 4 * i, events[i]);
  // Wait type 1 means any object and answers the index of the signalled one, here 1. Type 0 means
  // all, so the two unset events make the next call time out.
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(KeWaitForMultipleObjects), {3, array, 1, 0, 0, 0, TimeoutWord(0), 0}), 1u);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(KeWaitForMultipleObjects), {3, array, 0, 0, 0, 0, TimeoutWord(0), 0}), kTimeout);
  // One address without an object: refused before any wait, even with no time-out.
  Store(array + 8, Guest(16) + 0);
  membase()[Load(array + 8)] = 0x42;
  // Time-out address 0 would wait forever on the unset first event, so an answer at all shows that
  // the array is checked first.
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(KeWaitForMultipleObjects), {3, array, 0, 0, 0, 0, 0, 0}), kInvalidParameter);
  // A single wait there answers 0x80 at once, with its message.
  log::CaptureSink sink;
  // 0x80 is also what a wait on an abandoned mutant answers; only the message tells the two cases
  // apart.
  EXPECT_EQ(Wait(Load(array + 8), 0), 0x80u);
  EXPECT_EQ(sink.Count(fmt::format("KeWaitForSingleObject({:08X}) found no object", Load(array + 8))), 1u);

  const u32 handles = Guest(12);
  const u32 set_handle = NewEvent(0, 1);
  Store(handles, NewEvent(0, 0));
  Store(handles + 4, NewEvent(0, 0));
  Store(handles + 8, set_handle);
  // Only the third handle is set, hence index 2.
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(NtWaitForMultipleObjectsEx), {3, handles, 1, 1, 0, TimeoutWord(0)}), 2u);
  Store(handles + 4, 0xF8FFFFF0u);
  // One bad handle in an array gives kInvalidParameter, where the single wait by handle gives
  // kInvalidHandle.
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(NtWaitForMultipleObjectsEx), {3, handles, 1, 1, 0, 0}), kInvalidParameter);
}

TEST_F(DispatcherObjectExports, MutantOwnershipAndHeader) {
  const u32 mutant = Guest(32);
  // Created owned: type byte 2, state 0 at +4 and the owner's guest thread object at +24.
  Call(KIV_EXPORT_ENTRY(KeInitializeMutant), {mutant, 1});
  EXPECT_EQ(membase()[mutant], 2u);
  EXPECT_EQ(Load(mutant + 4), 0u);
  EXPECT_EQ(Load(mutant + 24), kthread_);
  EXPECT_EQ(Wait(mutant, TimeoutWord(0)), 0u);  // recursive: owned twice
  // Another thread: not the owner, the header untouched.
  std::thread([&] {
    // Ownership goes by the bound thread state, so the other thread binds one with a different id
    // before it calls.
    ThreadState other(2, 0, 0, &space_, &runtime_);
    ThreadState::Bind(&other);
    EXPECT_EQ(CallHere(KIV_EXPORT_ENTRY(KeReleaseMutant), {mutant, 0, 0, 0}), 0xC0000046u);
    ThreadState::Bind(nullptr);
  }).join();
  EXPECT_EQ(Load(mutant + 24), kthread_);
  // The state at +4 is 1 when free, 0 when owned once and -1 when owned twice. A release answers
  // the state before it, so the two releases give -1 and then 0, and only the second clears the
  // owner.
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(KeReleaseMutant), {mutant, 0, 0, 0}), 0xFFFFFFFFu);  // previous -1
  EXPECT_EQ(Load(mutant + 4), 0u);
  EXPECT_EQ(Load(mutant + 24), kthread_);  // still owned once
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(KeReleaseMutant), {mutant, 0, 0, 0}), 0u);
  EXPECT_EQ(Load(mutant + 4), 1u);
  EXPECT_EQ(Load(mutant + 24), 0u);
  // Releasing a free mutant is refused like releasing another thread's.
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(KeReleaseMutant), {mutant, 0, 0, 0}), 0xC0000046u);
  // Abandoned release.
  EXPECT_EQ(Wait(mutant, TimeoutWord(0)), 0u);
  // The third argument marks the release as abandoned. The flag at +28 is set, and the next wait
  // reports it by answering 0x80 instead of 0.
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(KeReleaseMutant), {mutant, 0, 1, 0}), 0u);
  EXPECT_EQ(Load(mutant + 4), 1u);
  EXPECT_EQ(membase()[mutant + 28], 1u);
  EXPECT_EQ(Wait(mutant, TimeoutWord(0)), 0x80u);
  // Memory without a mutant header is an error status here, while KeSetEvent and
  // KeReleaseSemaphore answer 0 for the like.
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(KeReleaseMutant), {Guest(32), 0, 0, 0}), kInvalidHandle);

  const u32 out = Out();
  ASSERT_EQ(Call(KIV_EXPORT_ENTRY(NtCreateMutant), {out, 0, 1}), 0u);
  // A mutant made by handle has a guest body of the same layout, owned by the calling thread.
  const u32 body = table_->LookupByHandle(Load(out))->GetBodyAddress();
  EXPECT_EQ(Load(body + 4), 0u);
  EXPECT_EQ(Load(body + 24), kthread_);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(NtReleaseMutant), {Load(out)}), 0u);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(NtReleaseMutant), {Load(out)}), 0xC0000046u);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(NtReleaseMutant), {0xF8FFFFF0}), kInvalidHandle);

  // Signal-and-wait releases the mutant as its owner, then waits.
  ASSERT_EQ(Call(KIV_EXPORT_ENTRY(NtCreateMutant), {out, 0, 1}), 0u);
  const u32 owned = Load(out);
  const u32 set = NewEvent(0, 1);
  // The event is already set, so the poll succeeds at once; the owner id of 0 shows that the
  // mutant was given up first.
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(NtSignalAndWaitForSingleObjectEx), {owned, set, 0, 0, TimeoutWord(0)}), 0u);
  EXPECT_EQ(table_->LookupByHandle(owned)->As<MutantObject>()->GetOwnerThreadID(), 0u);
  // The mutant is free by now, yet the status is that of the bad wait handle and not 0xC0000046.
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(NtSignalAndWaitForSingleObjectEx), {owned, 0xF8FFFFF0, 0, 0, 0}), kInvalidHandle);
}

// Atomic because the routine runs on the timer thread while the test polls it.
std::atomic<int> g_timer_dpcs{0};
void TimerDPC(ppc::PPCContext&, u8*) { g_timer_dpcs.fetch_add(1); }

TEST_F(DispatcherObjectExports, GuestTimersTakeTheirDueTimeWholeFromR4) {
  g_timer_dpcs = 0;
  const u32 timer = Guest(40);
  // A marker that initialization must leave in place, as it writes only the bytes around it.
  membase()[timer + 1] = 0x77;
  // Type 0 gives type byte 8 (a handle timer of type 1 has 9 below), and the 3 goes to byte +2.
  Call(KIV_EXPORT_ENTRY(KeInitializeTimerEx), {timer, 0, 3});
  EXPECT_EQ(membase()[timer], 8u);
  EXPECT_EQ(membase()[timer + 1], 0x77u);
  EXPECT_EQ(membase()[timer + 2], 3u);
  EXPECT_EQ(Load(timer + 8), timer + 8);

  const u32 dpc = Guest(32);
  // The timer code reads the routine's guest address from +12 of the DPC.
  Store(dpc + 12, Function(0x200, TimerDPC));
  // -20 ms in 100 ns units: only the whole 64-bit register gives a relative time.
  const s64 due = -200000;
  // Cut to 32 bits, -200000 would become 4294767296, a positive and so absolute time.
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(KeSetTimerEx), {timer, static_cast<u64>(due), 0, dpc}), 0u);
  // The expiry on the timer thread clears the inserted byte meanwhile.
  auto inserted = [&] { return std::atomic_ref<u8>(membase()[timer + 3]).load(); };
  EXPECT_EQ(inserted(), 1u);
  // Arming records its arguments in the guest timer: the due time unchanged at +0x10, the DPC at
  // +0x20 and the period at +0x24.
  EXPECT_EQ(Load<u64>(timer + 0x10), static_cast<u64>(due));
  EXPECT_EQ(Load(timer + 0x20), dpc);
  EXPECT_EQ(Load(timer + 0x24), 0u);
  EXPECT_EQ(Wait(timer, TimeoutWord(-5 * 10000000ll)), 0u);
  // Polled, since the wait can wake before the DPC has run.
  EXPECT_TRUE(WaitUntil([] { return g_timer_dpcs.load() == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return inserted() == 0; }));  // a one-shot expiry clears it

  // Re-arming answers whether it was inserted; cancelling clears the byte.
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(KeSetTimer), {timer, static_cast<u64>(s64{-10000000000}), 0}), 0u);
  // 10,000,000,000 units are 1000 s, so the timer can't expire between these calls and the answers
  // depend on their order alone.
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(KeSetTimer), {timer, static_cast<u64>(s64{-10000000000}), 0}), 1u);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(KeCancelTimer), {timer}), 1u);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(KeCancelTimer), {timer}), 0u);
  // The earlier expiry had signalled the timer; the time-out shows that arming it again took that
  // signal away.
  EXPECT_EQ(Wait(timer, TimeoutWord(0)), kTimeout);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(KeSetTimerEx), {Guest(40), 1, 0, 0}), 0u);  // no timer there
}

TEST_F(DispatcherObjectExports, HandleTimers) {
  const u32 out = Out();
  ASSERT_EQ(Call(KIV_EXPORT_ENTRY(NtCreateTimer), {out, 0, 1}), 0u);
  const u32 handle = Load(out);
  const u32 body = table_->LookupByHandle(handle)->GetBodyAddress();
  EXPECT_EQ(membase()[body], 9u);
  // The handle entry takes the address of the due time, here 1 ms, whereas KeSetTimerEx takes the
  // value itself.
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(NtSetTimerEx), {handle, TimeoutWord(-10000), 0, 0, 0, 0, 0}), 0u);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(NtWaitForSingleObjectEx), {handle, 1, 0, TimeoutWord(-5 * 10000000ll)}), 0u);
  // The resume flag is answered with 0x40000025.
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(NtSetTimerEx), {handle, TimeoutWord(-10000000000), 0, 0, 0, 1, 0}), 0x40000025u);
  const u32 state = Out();
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(NtCancelTimer), {handle, state}), 0u);
  // Stores 0 although the timer was armed for 1000 s, so the word doesn't say whether it was
  // running.
  EXPECT_EQ(Load(state), 0u);
  // With 5 in place, the 0 read below proves that the failed cancel writes the state too.
  Store(state, 5u);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(NtCancelTimer), {0xF8FFFFF0, state}), kInvalidHandle);
  EXPECT_EQ(Load(state), 0u);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(NtSetTimerEx), {0xF8FFFFF0, TimeoutWord(-1), 0, 0, 0, 0, 0}), kInvalidHandle);
}

std::atomic<int> g_apc_runs{0};
void CountingAPC(ppc::PPCContext&, u8*) { g_apc_runs.fetch_add(1); }

// The event is never set and the wait has no limit, so only the APC can end it. The routine has to
// run inside the wait entry, because the thread body returns without delivering anything itself.
TEST_F(DispatcherObjectExports, AnAlertedWaitHasRunTheAPCs) {
  g_apc_runs = 0;
  const u32 event = GuestEvent(0, 0);
  const u32 routine = Function(0x300, CountingAPC);
  std::atomic<bool> waiting{false};
  std::atomic<u32> result{0};
  u32 handle = Start(HostThread([&]() -> s32 {
    waiting = true;
    result = static_cast<u32>(CallHere(KIV_EXPORT_ENTRY(KeWaitForSingleObject), {event, 0, 1, 1, 0}));
    return 0;
  }));
  ASSERT_TRUE(WaitUntil([&] { return waiting.load(); }));
  // Gives the thread time to enter the wait. An APC queued a little too early would still be
  // pending and end the wait.
  std::this_thread::sleep_for(milliseconds(2));
  Call(KIV_EXPORT_ENTRY(NtQueueApcThread), {handle, routine, 0x55, 0, 0});
  Join(handle);
  ASSERT_TRUE(table_->CloseHandle(handle));
  EXPECT_EQ(result.load(), 0xC0u);
  EXPECT_EQ(g_apc_runs.load(), 1);
}

}  // namespace
}  // namespace kiv::test
