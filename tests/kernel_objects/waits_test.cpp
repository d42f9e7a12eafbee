// Guest waits: time-out conversion, wait statuses, mutant bookkeeping, alerts and stops.
#include "kernel/objects/waits.h"

#include <chrono>
#include <climits>
#include <functional>
#include <utility>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/platform/thread.h"
#include "base/thread_stop.h"
#include "kernel/objects/kernel_thread.h"
#include "object_fixture.h"
#include "support/call_export.h"
#include "support/test_title.h"

namespace kiv::test {
using namespace kiv::kernel;
namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// A guest clock that stands still, so absolute times give exact spans.
struct FrozenClock {
  static u64 Steady() { return 5'000'000'000; }
  static u64 System() { return 133'000'000'000'000'000; }
  // Static because the clock is handed a pointer to it, which has to stay valid for as long as the
  // source is installed.
  static constexpr Clock::HostTimeSource kSource{&Steady, &System};
  FrozenClock() { Clock::SetHostTimeSource(&kSource); }
  // Takes the frozen source out again, so the tests that follow do not run on a clock that stands
  // still.
  ~FrozenClock() { Clock::SetHostTimeSource(nullptr); }
};

// 10,000 ticks make a millisecond and a part counts as a whole one, so a wait never ends early:
// -10,001 gives 2. Long spans stop at 0xFFFFFFFE, since 0xFFFFFFFF is the endless time-out in
// Win32; the last case would otherwise land exactly on it. INT64_MIN is listed because it has no
// positive counterpart to negate to.
TEST(GuestTimeouts, TicksToMilliseconds) {
  FrozenClock clock;
  // Positive ticks are an absolute guest time. The clock is frozen, so the conversion sees this
  // same value and now + 10001 is exactly 10,001 ticks away.
  const s64 now = static_cast<s64>(Clock::QueryGuestSystemTime());
  struct Case {
    s64 ticks;
    u32 milliseconds;
  } cases[] = {{0, 0},
               {-1, 1},
               {-10000, 1},
               {-10001, 2},
               {-20000, 2},
               {now - 1, 0},  // an absolute time already past
               {now + 10001, 2},
               {-0x7FFFFFFFFFFFFFFF, 0xFFFFFFFE},
               {INT64_MIN, 0xFFFFFFFE},
               {-s64{0xFFFFFFFF} * 10000, 0xFFFFFFFE}};
  for (const Case& c : cases) EXPECT_EQ(TimeoutFromTicks(c.ticks), c.milliseconds) << c.ticks;
}

// Ten ticks make a microsecond, again rounded up: -11 gives 2, and now + 25 gives 3. The cap is
// the same as for waits, 0xFFFFFFFE ms, which is 4,294,967,294,000 microseconds; the last two
// cases are exactly at the cap and 1 ms beyond it.
TEST(GuestTimeouts, DelayTicksToMicroseconds) {
  FrozenClock clock;
  const s64 now = static_cast<s64>(Clock::QueryGuestSystemTime());
  struct Case {
    s64 ticks;
    u64 microseconds;
  } cases[] = {{0, 0}, {-1, 1}, {-10, 1}, {-11, 2}, {-10000, 1000}, {now - 5, 0}, {now + 25, 3},
               {INT64_MIN, 4294967294000}, {-42949672940000, 4294967294000}, {-42949672950000, 4294967294000}};
  for (const Case& c : cases) EXPECT_EQ(DelayFromTicks(c.ticks), c.microseconds) << c.ticks;
}

// Creates waitable objects through the handle table and hands them back as pins, which is what the
// wait functions take.
class WaitTest : public ObjectTableTest {
 protected:
  ObjectPin Event(bool manual_reset, bool signalled) {
    return table().LookupByHandle(table().CreateEvent(manual_reset, signalled).value());
  }
  // Builds any object type from its constructor arguments and inserts it without a name.
  template <typename T, typename... Args>
  ObjectPin Object(Args&&... args) {
    return table().LookupByHandle(table().Insert(KernelObject::Make<T>(std::forward<Args>(args)...), {}).value());
  }
  // Passes a time-out every time; tests that want an endless wait call Wait with a null pointer
  // instead.
  u32 WaitOne(const ObjectPin& pin, s64 ticks, u32 alertable = 0) {
    return Wait(runtime_, pin, 0, 0, alertable, &ticks);
  }
};

// Zero ticks test the object once and return without blocking.
constexpr s64 kPoll = 0;
constexpr s64 k20ms = -200'000;

TEST_F(WaitTest, SingleWaitStatuses) {
  ObjectPin manual = Event(true, true);
  ObjectPin automatic = Event(false, true);
  EXPECT_EQ(WaitOne(manual, kPoll), 0u);
  // A manual-reset event stays signalled after a wait, so the second poll succeeds too.
  EXPECT_EQ(WaitOne(manual, kPoll), 0u);
  EXPECT_EQ(WaitOne(automatic, kPoll), 0u);
  EXPECT_EQ(WaitOne(automatic, kPoll), 0x102u);  // taken by the first wait
  const auto start = SteadyClock::now();
  EXPECT_EQ(WaitOne(automatic, k20ms), 0x102u);
  // Only the lower bound is checked, since the scheduler may wake the thread later than asked but
  // the wait must not end sooner.
  EXPECT_GE(SteadyClock::now() - start, milliseconds(20));

  // Ports and links have nothing to wait on: 0 at once, even with no time-out.
  EXPECT_EQ(Wait(runtime_, Object<IOCompletionObject>(), 0, 0, 0, nullptr), 0u);
  EXPECT_EQ(Wait(runtime_, Object<SymbolicLinkObject>("\\??\\D:", "\\Device\\Cdrom0"), 0, 0, 0, nullptr), 0u);
}

TEST_F(WaitTest, QueryPeeksWithoutTakingTheEvent) {
  ObjectPin automatic = Event(false, true);
  // Starting values that neither field can take here, so an output left unwritten fails the
  // checks.
  u32 type = 9, state = 9;
  automatic->As<EventObject>()->Query(&type, &state);
  // Type 1 is the auto-reset event, the kind whose signal a careless query would use up.
  EXPECT_EQ(type, 1u);
  EXPECT_EQ(state, 1u);
  EXPECT_EQ(WaitOne(automatic, kPoll), 0u);  // still signalled after the query
  // A null type pointer is allowed. The state is 0 now because the wait above took the signal.
  automatic->As<EventObject>()->Query(nullptr, &state);
  EXPECT_EQ(state, 0u);
}

TEST_F(WaitTest, WaitMultipleAnyAndAll) {
  std::vector<ObjectPin> any;
  // The third argument of WaitMultiple picks the mode: 1 waits for any object, 0 for all of them.
  any.push_back(Event(true, false));
  any.push_back(Object<IOCompletionObject>());
  any.push_back(Event(true, true));
  // An object without a wait handle counts as signalled at its index; nothing blocks.
  EXPECT_EQ(WaitMultiple(runtime_, any, 1, 0, 0, 0, nullptr), 1u);
  std::swap(any[0], any[2]);  // {signalled, port, unsignalled}
  // With the signalled event at 0 and the port at 1, the lowest index wins.
  EXPECT_EQ(WaitMultiple(runtime_, any, 1, 0, 0, 0, nullptr), 0u);

  std::vector<ObjectPin> handleless;
  handleless.push_back(Object<IOCompletionObject>());
  handleless.push_back(Object<SymbolicLinkObject>("a", "b"));
  // With no wait handle in the list there is nothing to block on, so a wait for all returns 0 even
  // without a time-out.
  EXPECT_EQ(WaitMultiple(runtime_, handleless, 0, 0, 0, 0, nullptr), 0u);

  std::vector<ObjectPin> both;
  both.push_back(Event(false, true));
  both.push_back(Event(false, false));
  s64 poll = kPoll;
  // A wait for all that times out must take nothing, although the first auto-reset event was
  // signalled.
  EXPECT_EQ(WaitMultiple(runtime_, both, 0, 0, 0, 0, &poll), 0x102u);
  EXPECT_EQ(WaitMultiple(runtime_, both, 1, 0, 0, 0, &poll), 0u);  // the first was not taken above
  both[1]->As<EventObject>()->Set();
  // The wait before this one took the first event, so only the second is signalled and its index
  // is returned.
  EXPECT_EQ(WaitMultiple(runtime_, both, 1, 0, 0, 0, &poll), 1u);
  // Each successful wait for any used up the event it reported, so both have to be set again
  // before the wait for all.
  both[0]->As<EventObject>()->Set();
  both[1]->As<EventObject>()->Set();
  EXPECT_EQ(WaitMultiple(runtime_, both, 0, 0, 0, 0, &poll), 0u);
}

TEST_F(WaitTest, PlatformRefusalsAreFailures) {
  ObjectPin event = Event(true, true);
  std::vector<ObjectPin> twice;
  // The platform refuses a wait for all that names one handle twice. The event is signalled, so
  // the failure cannot be mistaken for a time-out.
  twice.push_back(table().LookupByHandle(event.handle()));
  twice.push_back(table().LookupByHandle(event.handle()));
  s64 poll = kPoll;
  EXPECT_EQ(WaitMultiple(runtime_, twice, 0, 0, 0, 0, &poll), 0xC0000001u);

  std::vector<ObjectPin> many;
  // One more than the 64 handles that a single Win32 wait accepts.
  for (int i = 0; i < 65; ++i) many.push_back(table().LookupByHandle(event.handle()));
  EXPECT_EQ(WaitMultiple(runtime_, many, 1, 0, 0, 0, &poll), 0xC0000001u);

  GuestThreadBinding binding(space_, 3, 0xF8000200);
  ObjectPin unowned = Object<MutantObject>(false, 0u);  // the signal half refuses: not the owner
  EXPECT_EQ(SignalAndWait(runtime_, unowned, event, 0, 0, 0, &poll), 0xC0000001u);
}

TEST_F(WaitTest, SignalAndWait) {
  ObjectPin signal = Event(false, false);
  // The semaphore starts at 1 of at most 2, so the first wait on it succeeds and the next one
  // times out.
  ObjectPin wait = Object<SemaphoreObject>(1, 2);
  s64 poll = kPoll;
  EXPECT_EQ(SignalAndWait(runtime_, signal, wait, 0, 0, 0, &poll), 0u);
  EXPECT_EQ(WaitOne(signal, kPoll), 0u);  // it was set
  // The time-out belongs to the wait half alone.
  EXPECT_EQ(SignalAndWait(runtime_, signal, wait, 0, 0, 0, &poll), 0x102u);
  // A port on the signal side has nothing to signal, which is not an error; the wait half still
  // runs.
  EXPECT_EQ(SignalAndWait(runtime_, Object<IOCompletionObject>(), Event(true, true), 0, 0, 0, &poll), 0u);
  EXPECT_EQ(SignalAndWait(runtime_, signal, Object<IOCompletionObject>(), 0, 0, 0, nullptr), 0u);
}

TEST_F(WaitTest, SignalAndWaitReleasesAMutantThroughItsOwnerRecord) {
  GuestThreadBinding binding(space_, 23, 0xF8000308);
  ObjectPin mutant = Object<MutantObject>(true, 0u);
  ObjectPin event = Event(true, true);
  s64 poll = kPoll;
  // The signal half must release through the mutant's own bookkeeping, not just the platform
  // handle; otherwise the owner and count checked next would be stale.
  EXPECT_EQ(SignalAndWait(runtime_, mutant, event, 0, 0, 0, &poll), 0u);
  EXPECT_EQ(mutant->As<MutantObject>()->GetOwnerThreadID(), 0u);
  EXPECT_EQ(mutant->As<MutantObject>()->GetRecursionCount(), 0u);
  // Another thread is needed because the former owner could simply acquire the mutant again, which
  // would prove nothing.
  std::thread([&] {
    GuestThreadBinding other(space_, 24, 0xF800030C);
    EXPECT_EQ(WaitOne(mutant, kPoll), 0u);  // free for another thread
    EXPECT_EQ(mutant->As<MutantObject>()->GetOwnerThreadID(), 24u);
    // Released before the thread ends, so the mutant is not left owned by a thread that is gone.
    EXPECT_EQ(mutant->As<MutantObject>()->Release(false, nullptr), 0u);
  }).join();
}

TEST_F(WaitTest, MutantOwnershipRecursionAndAbandonment) {
  GuestThreadBinding binding(space_, 21, 0xF8000300);
  // The mutant's guest block; the byte at offset 28 is its abandoned flag.
  const u32 guest = GuestBlock(32);
  ObjectPin pin = Object<MutantObject>(true, guest, &space_);
  MutantObject* mutant = pin->As<MutantObject>();
  EXPECT_EQ(mutant->GetOwnerThreadID(), 21u);
  EXPECT_EQ(WaitOne(pin, kPoll), 0u);
  EXPECT_EQ(WaitOne(pin, kPoll), 0u);
  // One from being created owned plus one for each of the two waits.
  EXPECT_EQ(mutant->GetRecursionCount(), 3u);

  std::thread([&] {
    GuestThreadBinding other(space_, 22, 0xF8000304);
    // A value Release would not produce here, so the check below shows that a refused release
    // leaves the output alone.
    s32 previous = 99;
    // 0xC0000046 is STATUS_MUTANT_NOT_OWNED: only the owning thread may release.
    EXPECT_EQ(mutant->Release(false, &previous), 0xC0000046u);
    EXPECT_EQ(previous, 99);
    EXPECT_EQ(WaitOne(pin, kPoll), 0x102u);
  }).join();
  EXPECT_EQ(mutant->GetRecursionCount(), 3u);
  s32 previous = 0;
  EXPECT_EQ(mutant->Release(false, &previous), 0u);
  // The previous state is 1 minus the recursion count before the release: 1 - 3 = -2. A mutant
  // held once gives 0, as the abandoning release further down shows.
  EXPECT_EQ(previous, -2);
  EXPECT_EQ(mutant->Release(false, nullptr), 0u);
  // Two of three holds are released, so the thread is still the owner; the third release frees the
  // mutant.
  EXPECT_EQ(mutant->GetOwnerThreadID(), 21u);
  EXPECT_EQ(mutant->Release(false, nullptr), 0u);
  EXPECT_EQ(mutant->GetOwnerThreadID(), 0u);
  EXPECT_EQ(mutant->Release(false, nullptr), 0xC0000046u);

  // Abandoned: the next acquisition reports it once and clears the guest's abandoned byte.
  EXPECT_EQ(WaitOne(pin, kPoll), 0u);
  // Set by hand so that the next acquisition has something to clear.
  membase()[guest + 28] = 1;
  EXPECT_EQ(mutant->Release(true, &previous), 0u);
  EXPECT_EQ(previous, 0);
  std::thread([&] {
    GuestThreadBinding other(space_, 23, 0xF8000308);
    // 0x80 is the abandoned status. The wait still acquires the mutant, as the owner check below
    // shows, so the thread must release it.
    EXPECT_EQ(WaitOne(pin, kPoll), 0x80u);
    EXPECT_EQ(membase()[guest + 28], 0);
    EXPECT_EQ(mutant->GetOwnerThreadID(), 23u);
    EXPECT_EQ(mutant->Release(false, nullptr), 0u);
    // The abandonment was reported by the wait before, so this is an ordinary acquisition.
    EXPECT_EQ(WaitOne(pin, kPoll), 0u);
    EXPECT_EQ(mutant->Release(false, nullptr), 0u);
  }).join();
}

TEST_F(WaitTest, WaitAnyReportsTheAbandonedMutantAtItsIndex) {
  GuestThreadBinding binding(space_, 31, 0xF8000400);
  std::vector<ObjectPin> objects;
  objects.push_back(Event(true, false));
  objects.push_back(Object<MutantObject>(true, 0u));
  ASSERT_EQ(objects[1]->As<MutantObject>()->Release(true, nullptr), 0u);
  s64 poll = kPoll;
  // The abandoned status is 0x80 plus the index, so the mutant at index 1 gives 0x81. The event at
  // index 0 is unsignalled and cannot answer first.
  EXPECT_EQ(WaitMultiple(runtime_, objects, 1, 0, 0, 0, &poll), 0x81u);
  // This thread already owns the mutant from the wait above, so this is a recursive acquisition
  // with the plain index.
  EXPECT_EQ(WaitMultiple(runtime_, objects, 1, 0, 0, 0, &poll), 0x1u);  // reported once
}

// Alerts reach an alertable host wait through callbacks queued to the thread; the callback runs on
// the waiting thread itself, before the wait decides what the alert means.
class AlertTest : public WaitTest {
 protected:
  void SetUp() override {
    WaitTest::SetUp();
    // QueueToSelf needs the calling thread to be known to the platform layer, so it is registered
    // before any test body runs.
    platform::RegisterCurrentThread();
  }
  // The callback does not run here but once the thread is in an alertable host wait, so a test can
  // queue it first and then start to wait.
  void QueueToSelf(std::function<void()> callback) {
    platform::Thread::GetCallingThread()->QueueUserCallback(std::move(callback));
  }
};

TEST_F(AlertTest, PendingAPCsEndAnAlertableWaitAtOnce) {
  ObjectPin event = Event(true, false);
  testing::SetCallerHasPendingAPCs(true);
  // The event is unsignalled and there is no time-out, so a wait that missed the pending APCs
  // would hang. 0xC0 is STATUS_USER_APC.
  EXPECT_EQ(Wait(runtime_, event, 0, 0, 1, nullptr), 0xC0u);  // never blocks
  std::vector<ObjectPin> objects;
  objects.push_back(Event(true, false));
  EXPECT_EQ(WaitMultiple(runtime_, objects, 0, 0, 0, 1, nullptr), 0xC0u);
  EXPECT_EQ(SignalAndWait(runtime_, Event(true, false), event, 0, 0, 1, nullptr), 0xC0u);
  // The flag is set outside the fixture and would carry over into later tests.
  testing::SetCallerHasPendingAPCs(false);
}

TEST_F(AlertTest, AnAlertEndsAnAlertableWaitOnlyWithAPCsPending) {
  ObjectPin event = Event(true, false);
  // The flag is raised from inside the wait, so this covers an APC that arrives while the thread
  // is blocked, unlike the test above where it was there beforehand.
  QueueToSelf([] { testing::SetCallerHasPendingAPCs(true); });
  EXPECT_EQ(WaitOne(event, k20ms, 1), 0xC0u);
  testing::SetCallerHasPendingAPCs(false);

  // An alert with nothing pending (a suspend's wake-up, say) does not end it.
  QueueToSelf([] {});
  auto start = SteadyClock::now();
  EXPECT_EQ(WaitOne(event, k20ms, 1), 0x102u);
  // The callback cut the host wait short, so the guest wait has to resume for the time left;
  // returning at the alert would fail this bound.
  EXPECT_GE(SteadyClock::now() - start, milliseconds(20));

  std::vector<ObjectPin> objects;
  objects.push_back(table().LookupByHandle(event.handle()));
  QueueToSelf([] {});
  s64 timeout = k20ms;
  start = SteadyClock::now();
  // The resumed wait is checked for the multiple form as well.
  EXPECT_EQ(WaitMultiple(runtime_, objects, 1, 0, 0, 1, &timeout), 0x102u);
  EXPECT_GE(SteadyClock::now() - start, milliseconds(20));
}

TEST_F(AlertTest, ANonAlertableWaitKeepsItsDeadline) {
  ObjectPin event = Event(true, false);
  // APCs do become pending during the wait, but the guest asked for a wait that is not alertable,
  // so they must neither end it nor shorten it.
  QueueToSelf([] { testing::SetCallerHasPendingAPCs(true); });
  const auto start = SteadyClock::now();
  EXPECT_EQ(WaitOne(event, k20ms, 0), 0x102u);
  EXPECT_GE(SteadyClock::now() - start, milliseconds(20));
  testing::SetCallerHasPendingAPCs(false);
  // After the alert the wait goes on and still sees the signal.
  QueueToSelf([&] { event->As<EventObject>()->Set(); });
  EXPECT_EQ(WaitOne(event, k20ms, 0), 0u);
}

// Each wait a stop request queued to the waiting thread must end by throwing its stop.
using StopWait = std::function<void(TitleRuntime& runtime, const ObjectPin& event)>;
// Every entry waits without a time-out on an event nobody sets, so the only way out is the thrown
// stop.
const std::pair<const char*, StopWait> kStopWaits[] = {
    {"Wait", [](TitleRuntime& runtime, const ObjectPin& event) { Wait(runtime, event, 0, 0, 0, nullptr); }},
    {"WaitWithStopChecks",
     [](TitleRuntime&, const ObjectPin& event) {
       WaitWithStopChecks(event->As<EventObject>()->GetWaitHandle(), kWaitForever);
     }},
};

// Runs every stop wait on the calling thread, whose guest thread state is `state`.
void ExpectStopsEndTheWaits(TitleRuntime& runtime, const ObjectPin& event, ThreadState& state) {
  for (const auto& [name, wait] : kStopWaits) {
    // Queued anew for each entry, since a callback runs once. The stop is requested while the
    // thread is already waiting.
    platform::Thread::GetCallingThread()->QueueUserCallback([&] { state.RequestStop(); });
    EXPECT_THROW(wait(runtime, event), ThreadStop) << name;
    // Without this the old request would still stand and the next wait could throw without its own
    // callback having done anything.
    state.ClearStop();
  }
  // With the stop cleared, a poll must report a plain time-out again and not throw.
  EXPECT_EQ(WaitWithStopChecks(event->As<EventObject>()->GetWaitHandle(), 0), platform::WaitResult::kTimeout);
}

TEST_F(AlertTest, AStopRequestEndsTheWait) {
  // Gives the test thread a guest thread state, on which the stop is requested.
  GuestThreadBinding binding(space_, 41, 0xF8000500);
  ExpectStopsEndTheWaits(runtime_, Event(true, false), binding.state());
}

TEST(GuestThreadWaits, AStopRequestEndsTheWaitOfAKernelThread) {
  TestTitle title;
  ObjectPin event = title.objects().LookupByHandle(title.objects().CreateEvent(true, false).value());
  // Guards against an empty pass: if Run never called the function, none of the checks inside it
  // would have been made.
  bool ran = false;
  title.Run([&](CallExport& call) {
    ran = true;
    // The same checks on the thread that the title runs the call on, using that thread's own state
    // and not a test binding.
    ExpectStopsEndTheWaits(title.runtime(), event, call.thread());
  });
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace kiv::test
