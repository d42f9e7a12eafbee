// Timers through the kernel dispatcher: APCs to the setter, periods, cancelling, DPC timers,
// refusal once the dispatcher has stopped, and the resume flag.
#include "kernel/objects/timer_object.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/capture_sink.h"
#include "kernel/objects/dispatcher.h"
#include "kernel/objects/guest_dispatcher_objects.h"
#include "kernel/objects/kernel_thread.h"
#include "kernel/objects/thread_registry.h"
#include "kernel/objects/waits.h"
#include "object_fixture.h"
#include "support/platform_wait_helpers.h"

namespace kiv::test {
using namespace kiv::kernel;
namespace {

using test::WaitUntil;

// One call of the APC sink, with its fields in the order of the sink's parameters.
struct QueuedAPC {
  u32 thread_id, routine, argument1, argument2, argument3;
};

// Gives each test a running dispatcher with its thread registry, and records APCs in apcs_ instead
// of running guest code.
class TimerTest : public ObjectTableTest {
 protected:
  void SetUp() override {
    ObjectTableTest::SetUp();
    runtime_.GetState().SetObjectTable(&table());
    registry_.emplace(&runtime_, &table());
    runtime_.GetState().SetThreadRegistry(&*registry_);
    dispatcher_.emplace(&runtime_);
    runtime_.GetState().SetDispatcher(&*dispatcher_);
    dispatcher_->Start();
    // The lock is needed because a timer can expire and reach the sink while the test thread is
    // reading apcs_.
    testing::SetAPCSink([this](u32 thread, u32 routine, u32 a1, u32 a2, u32 a3) {
      std::lock_guard lock(apc_lock_);
      apcs_.push_back({thread, routine, a1, a2, a3});
      return true;
    });
  }
  void TearDown() override {
    // Stopped before anything it uses is taken down, so no work item runs against a registry or
    // sink that is gone. One test has already stopped it by now, so a second Stop has to be
    // harmless.
    dispatcher_->Stop();
    runtime_.GetState().SetDispatcher(nullptr);
    dispatcher_.reset();
    registry_.reset();
    runtime_.GetState().SetThreadRegistry(nullptr);
    // The sink captures this fixture, so it must be removed before the fixture is destroyed.
    testing::SetAPCSink(nullptr);
    ObjectTableTest::TearDown();
  }
  // Takes apc_lock_ itself; calling it with the lock already held would deadlock, as std::mutex is
  // not recursive.
  size_t APCCount() {
    std::lock_guard lock(apc_lock_);
    return apcs_.size();
  }
  // Every work item posted before this call has run.
  void DrainDispatcher() {
    std::atomic<bool> done{false};
    // Posts a marker behind the work already queued; once the marker has run, so has everything
    // ahead of it.
    dispatcher_->Post([&] { done = true; });
    ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  }
  ObjectPin Timer(u32 type) {
    return table().LookupByHandle(table().Insert(KernelObject::Make<TimerObject>(type), {}).value());
  }
  // Negative ticks are a span from now. ticks is a by-value parameter, so its address stays good
  // for the whole call.
  u32 WaitFor(const ObjectPin& timer, s64 ticks) { return Wait(runtime_, timer, 0, 0, 0, &ticks); }

  // Optional because both are built in SetUp, once the object table they point to is ready.
  std::optional<ThreadRegistry> registry_;
  std::optional<Dispatcher> dispatcher_;
  std::mutex apc_lock_;
  std::vector<QueuedAPC> apcs_;
};

// Ticks are 100 ns, so 10,000 make 1 ms; the minus sign makes the time relative.
constexpr s64 k1ms = -10'000;
// An upper bound, not a delay: the wait returns as soon as the timer is signalled.
constexpr s64 k2s = -20'000'000;

TEST_F(TimerTest, AnExpiryQueuesTheAPCToTheSetter) {
  log::CaptureSink log;
  // Binds the test thread as guest thread 51, the id the queued APC must name as its target.
  GuestThreadBinding binding(space_, 51, 0xF8000600);
  ObjectPin timer = Timer(0);
  EXPECT_EQ(WaitFor(timer, 0), 0x102u);
  ASSERT_EQ(timer->As<TimerObject>()->Set(runtime_, k1ms, 0, 0x82001000, 0x1234, false), 0u);
  EXPECT_EQ(WaitFor(timer, k2s), 0u);
  // The signal seen above does not prove that the APC has reached the sink yet, so that is awaited
  // separately.
  ASSERT_TRUE(WaitUntil([&] { return APCCount() == 1; }));
  std::lock_guard lock(apc_lock_);
  EXPECT_EQ(apcs_[0].thread_id, 51u);
  EXPECT_EQ(apcs_[0].routine, 0x82001000u);
  EXPECT_EQ(apcs_[0].argument1, 0x1234u);
  // The last two arguments are not chosen by the test, so the expected log text is built from the
  // values the sink recorded.
  EXPECT_TRUE(log.Contains(fmt::format("Timer enqueuing APC to 82001000(00001234, {:08X}, {:08X})", apcs_[0].argument2,
                                       apcs_[0].argument3)));
}

TEST_F(TimerTest, APeriodicTimerFiresUntilCancelled) {
  ObjectPin timer = Timer(1);
  TimerObject* object = timer->As<TimerObject>();
  // The first expiry is 1 ms away and the period is 2 ms; the due time is in ticks, the period in
  // milliseconds.
  ASSERT_EQ(object->Set(runtime_, k1ms, 2, 0x82002000, 0, false), 0u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitFor(timer, k2s), 0u);  // a synchronization timer: one per expiry
  ASSERT_TRUE(WaitUntil([&] { return APCCount() >= 3; }));
  EXPECT_EQ(object->Cancel(), 0u);
  // An expiry already handed to the dispatcher may still queue its APC after Cancel, so the count
  // is taken only once that work has run.
  DrainDispatcher();
  const size_t after_cancel = APCCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // ten periods
  DrainDispatcher();
  EXPECT_EQ(APCCount(), after_cancel);
  // Setting it again re-arms it, unsignalled until the new expiry.
  ASSERT_EQ(object->Set(runtime_, k1ms, 0, 0, 0, false), 0u);
  EXPECT_EQ(WaitFor(timer, k2s), 0u);
}

TEST_F(TimerTest, ResumeIsIgnoredButTheTimerIsArmed) {
  ObjectPin timer = Timer(0);
  // 0x40000025 is STATUS_TIMER_RESUME_IGNORED, an informational status and not an error, so the
  // timer must still expire.
  EXPECT_EQ(timer->As<TimerObject>()->Set(runtime_, k1ms, 0, 0, 0, true), 0x40000025u);
  EXPECT_EQ(WaitFor(timer, k2s), 0u);
}

TEST_F(TimerTest, RefusedOnceTheDispatcherHasStopped) {
  ObjectPin timer = Timer(0);
  dispatcher_->Stop();
  // 0xC0000001 is STATUS_UNSUCCESSFUL: with no dispatcher to run the expiry, both ways of setting
  // the timer are refused.
  EXPECT_EQ(timer->As<TimerObject>()->Set(runtime_, k1ms, 0, 0x82003000, 0, false), 0xC0000001u);
  EXPECT_EQ(timer->As<TimerObject>()->SetDPC(runtime_, 0, k1ms, 0, 0), 0xC0000001u);
  EXPECT_EQ(WaitFor(timer, -300'000), 0x102u);  // the item was disarmed: 30 ms, no expiry
  EXPECT_EQ(APCCount(), 0u);
}

TEST_F(TimerTest, ADPCTimerWritesItsGuestTimerAndQueuesTheDPC) {
  const u32 ktimer = GuestBlock(sizeof(X_KTIMER));
  auto* header = reinterpret_cast<X_DISPATCH_HEADER*>(membase() + ktimer);
  header->type = 8;
  // Set beforehand so that the expiry clearing it can be seen.
  header->inserted = 1;
  const u32 kdpc = GuestBlock(0x20);
  ObjectPin timer = Timer(0);
  ASSERT_EQ(timer->As<TimerObject>()->SetDPC(runtime_, ktimer, k1ms, 0, kdpc), 0u);
  EXPECT_EQ(WaitFor(timer, k2s), 0u);
  // Read straight after the wait with no drain between, so the guest header has to be written
  // before the host timer is signalled.
  EXPECT_EQ(header->signal_state, 1);
  EXPECT_EQ(header->inserted, 0);
  // Queued with the guest system time as its arguments, then taken off by the dispatch thread's
  // drain (this runtime binds no routine, so nothing runs).
  DrainDispatcher();
  // Work posted while the first marker was already queued lies behind it; a second marker covers
  // that too.
  DrainDispatcher();
  EXPECT_EQ(membase()[kdpc + 2], 0);
  // The two argument words are tested together because one half of a 64-bit time may be zero on
  // its own.
  EXPECT_NE(LoadBE<u32>(membase() + kdpc + 0x14) | LoadBE<u32>(membase() + kdpc + 0x18), 0u);
  EXPECT_FALSE(dispatcher_->RemoveDPC(kdpc));
}

TEST_F(TimerTest, DestroyingAnArmedTimerDisarmsIt) {
  {
    // The inner scope ends the pin's life: the timer can go only when both the table and this pin
    // have let go of it.
    ObjectPin timer = Timer(0);
    ASSERT_EQ(timer->As<TimerObject>()->Set(runtime_, k1ms, 1, 0x82005000, 0, false), 0u);
    // Proves that the periodic timer is running before it is destroyed; otherwise a timer that
    // never fired would pass.
    ASSERT_TRUE(WaitUntil([&] { return APCCount() >= 1; }));
    table().Clear();
  }
  DrainDispatcher();
  const size_t count = APCCount();
  // Ten periods of 1 ms, enough for a timer left armed to raise the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  DrainDispatcher();
  EXPECT_EQ(APCCount(), count);
}

}  // namespace
}  // namespace kiv::test
