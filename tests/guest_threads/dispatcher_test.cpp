// The kernel dispatcher: XOVERLAPPED completion at once and deferred, the Kernel Dispatch thread's
// queue and stop, and the guest DPC queue with its drain rules.
#include "kernel/objects/dispatcher.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/thread_stop.h"
#include "kernel/objects/event_object.h"
#include "kernel/objects/interrupts.h"
#include "support/platform_wait_helpers.h"
#include "thread_fixture.h"

namespace kiv::test {
namespace {

using test::WaitUntil;

// What a DPC routine found while it ran: its four argument registers, its stack pointer, and the
// IRQL byte and DPC-active word of its control region. They are copied inside the routine because
// r1 and both control region fields are back at the caller's values once RunDPCs returns.
struct DPCSeen {
  u32 dpc, context, argument1, argument2, r1;
  u8 irql;
  u32 dpc_active;
};
// Held for each push and copy: a DPC runs on the test's thread under RunDPCs but on the dispatch
// thread under PostRunDPCs.
std::mutex g_seen_lock;
std::vector<DPCSeen> g_seen;

// Runs as the guest routine. r3 is the address of the DPC record, r4 its context, r5 and r6 the
// two arguments given to InsertDPC, and the low half of r13 is the guest address of the control
// region.
void RecordDPC(ppc::PPCContext& ctx, u8* membase) {
  const u32 pcr = static_cast<u32>(ctx.r13);
  std::lock_guard lock(g_seen_lock);
  g_seen.push_back({static_cast<u32>(ctx.r3), static_cast<u32>(ctx.r4), static_cast<u32>(ctx.r5),
                    static_cast<u32>(ctx.r6), static_cast<u32>(ctx.r1), membase[pcr + 0x18],
                    LoadBE<u32>(membase + pcr + 0x150)});
}
// Leaves the routine as a stop landing inside it would, so the drain has to restore the thread
// while the exception passes through.
void StoppedDPC(ppc::PPCContext&, u8*) { throw ThreadStop{}; }
// Queues the DPC at r4 (its context) again and drains from inside the drain: nothing re-enters.
void ReentrantDPC(ppc::PPCContext& ctx, u8* membase);

// Gives each test a started dispatcher of its own that the runtime's state points to. Tests that
// drain DPCs on the host thread must call BindCaller first.
class DispatcherTest : public ThreadTest {
 protected:
  void SetUp() override {
    ThreadTest::SetUp();
    g_seen.clear();
    dispatcher_.emplace(&runtime_);
    // The state gets the pointer before Start, so work on the dispatch thread finds the dispatcher
    // there from its first item on.
    state().SetDispatcher(&*dispatcher_);
    dispatcher_->Start();
  }
  void TearDown() override {
    // caller_ is a member and outlives this method, but the thread's binding would outlive the
    // fixture. It is cleared first so that nothing later reads a destroyed state.
    ThreadState::Bind(nullptr);
    // The thread must be stopped before the pointer is cleared and the object destroyed, since
    // queued work may use both.
    dispatcher_->Stop();
    state().SetDispatcher(nullptr);
    dispatcher_.reset();
    ThreadTest::TearDown();
  }
  // Waits for everything posted so far. The queue runs in order, so once this marker has run, each
  // item queued before it has finished too.
  void DrainDispatcher() {
    std::atomic<bool> done{false};
    dispatcher_->Post([&] { done = true; });
    ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  }
  u32 Overlapped() { return space_.SystemHeapAlloc(kOverlappedSize, 32, 1); }
  // Binds a guest state with a processor control region of its own to the test's host thread.
  void BindCaller(u8 irql = 0) {
    pcr_ = space_.SystemHeapAlloc(kPCRSize, 32, 1);
    membase()[pcr_ + 0x18] = irql;
    // 0x7000F000 becomes the caller's r1. The DPC tests compare against it after a drain to see
    // that the stack pointer was put back.
    caller_.emplace(0xFFFFFFFF, 0x7000F000, pcr_, &space_, &runtime_);
    ThreadState::Bind(&*caller_);
  }
  // Builds a DPC record with the routine's guest address at +0x0C and its context at +0x10.
  // Function places the host routine at the given code offset, so different routines in one test
  // need different offsets.
  u32 DPC(ppc::PPCFunc* routine, u32 offset, u32 context = 0) {
    const u32 dpc = space_.SystemHeapAlloc(0x20, 32, 1);
    StoreBE<u32>(membase() + dpc + 0x0C, Function(offset, routine));
    StoreBE<u32>(membase() + dpc + 0x10, context);
    return dpc;
  }
  std::vector<DPCSeen> Seen() {
    std::lock_guard lock(g_seen_lock);
    return g_seen;
  }

  std::optional<Dispatcher> dispatcher_;
  std::optional<ThreadState> caller_;
  u32 pcr_ = 0;
};

// A guest routine is a plain function pointer and can capture nothing, so ReentrantDPC reaches the
// dispatcher through this. It must be set before the drain that runs the routine.
Dispatcher* g_dispatcher = nullptr;
void ReentrantDPC(ppc::PPCContext& ctx, u8* membase) {
  RecordDPC(ctx, membase);
  // The context is itself the address of another DPC record; 0 means there is nothing to queue.
  const u32 again = static_cast<u32>(ctx.r4);
  if (again != 0) {
    // The arguments 7 and 8 mark the record as queued from here; the test looks for the 7.
    g_dispatcher->InsertDPC(again, 7, 8);
    g_dispatcher->RunDPCs();  // already draining: returns, the outer drain runs it
  }
}

// An absent extended error takes the result's value. An absent length becomes 0 on success and
// 0xFFFFFFFF on failure: result 5 alone gives 5, 5, 0xFFFFFFFF. Values that are given win, so the
// failure 0x80004005 with length 3 keeps the 3.
TEST_F(DispatcherTest, CompleteOverlappedFillsTheDefaultsAndLeavesAForeignIssuerAsFound) {
  struct Case {
    OverlappedResult in;
    u32 result, extended_error, length;
  };
  const Case cases[] = {
      {{5, {}, {}}, 5, 5, 0xFFFFFFFF},
      {{0, {}, {}}, 0, 0, 0},
      {{0, 0x12, 64}, 0, 0x12, 64},
      {{0x80004005, {}, 3}, 0x80004005, 0x80004005, 3},
  };
  for (const Case& c : cases) {
    const u32 overlapped = Overlapped();
    StoreBE<u32>(membase() + overlapped + kOverlappedThread, 0xABCD);
    dispatcher_->CompleteOverlapped(overlapped, c.in);
    EXPECT_EQ(Word(overlapped + kOverlappedResult), c.result);
    EXPECT_EQ(Word(overlapped + kOverlappedExtendedError), c.extended_error);
    EXPECT_EQ(Word(overlapped + kOverlappedLength), c.length);
    EXPECT_EQ(Word(overlapped + kOverlappedThread), 0xABCDu);  // not a KernelThread: left as found
  }
}

TEST_F(DispatcherTest, TheEventIsSetOnlyForAnEventObject) {
  auto event = table_->Insert(KernelObject::Make<EventObject>(true, false), {}).value();
  const u32 overlapped = Overlapped();
  StoreBE<u32>(membase() + overlapped + kOverlappedEvent, event);
  dispatcher_->CompleteOverlapped(overlapped, {0, {}, {}});
  EXPECT_EQ(table_->LookupByHandle(event)->As<EventObject>()->GetWaitHandle()->is_signalled(), true);
  // A handle of another kind is ignored: a thread's.
  std::atomic<bool> go{false};
  u32 thread = 0;
  // Supplies a live handle of the wrong kind: the lookup finds an object, but it is no event. The
  // thread stays alive until go is set, so go must come before Join.
  StartWaiting(go, &thread);
  const u32 other = Overlapped();
  StoreBE<u32>(membase() + other + kOverlappedEvent, thread);
  dispatcher_->CompleteOverlapped(other, {0, {}, {}});
  EXPECT_EQ(Word(other + kOverlappedResult), 0u);
  go = true;
  Join(thread);
  EXPECT_TRUE(table_->CloseHandle(thread));
  EXPECT_TRUE(table_->CloseHandle(event));
}

TEST_F(DispatcherTest, TheCompletionRoutineIsQueuedToTheIssuer) {
  constexpr u32 kRoutine = 0x82000100;
  // From a KernelThread: it names itself at +0x08 and gets the APC.
  const u32 overlapped = Overlapped();
  StoreBE<u32>(membase() + overlapped + kOverlappedRoutine, kRoutine);
  std::atomic<bool> pending{false};
  std::atomic<u32> self{0};
  auto owned = HostThread([&]() -> s32 {
    // Read on the thread itself, to be compared with the word that CompleteOverlapped writes at
    // +0x08.
    self = KernelThread::GetCurrentThreadHandle();
    dispatcher_->CompleteOverlapped(overlapped, {0, {}, 16});
    // Has to be asked from inside the body, right after the completion, while the APC is still
    // queued to this thread.
    pending = KernelThread::CallerHasPendingAPCs();
    return 0;
  });
  const u32 issuer = Start(std::move(owned));
  Join(issuer);
  EXPECT_TRUE(table_->CloseHandle(issuer));
  EXPECT_EQ(Word(overlapped + kOverlappedThread), self.load());
  EXPECT_TRUE(pending);

  // From a host thread that is no KernelThread: the dispatch thread queues it to the thread
  // named at +0x08.
  std::atomic<bool> go{false};
  u32 handle = 0;
  KernelThread* waiting = StartWaiting(go, &handle);
  const u32 foreign = Overlapped();
  StoreBE<u32>(membase() + foreign + kOverlappedRoutine, kRoutine);
  // A host thread has no handle to write here, so the issuer must already be named when the
  // completion runs.
  StoreBE<u32>(membase() + foreign + kOverlappedThread, handle);
  dispatcher_->CompleteOverlapped(foreign, {0, {}, {}});
  // The APC is queued by the dispatch thread, so the test waits for its queue before looking at
  // the target thread.
  DrainDispatcher();
  EXPECT_TRUE(waiting->HasPendingAPCs());
  go = true;
  Join(handle);
  EXPECT_TRUE(table_->CloseHandle(handle));
}

TEST_F(DispatcherTest, ADeferredCompletionRunsInOrderAfterItsPause) {
  std::mutex lock;
  std::vector<std::string> steps;
  // Makes a callback that appends its name to steps. The name is captured by value because the
  // callback runs later, on the dispatch thread, when the argument is gone.
  auto step = [&](std::string name) {
    return [&, name] {
      std::lock_guard guard(lock);
      steps.push_back(name);
    };
  };
  const u32 first = Overlapped(), second = Overlapped();
  // Holds the first pre-callback, and with it the whole queue, until the test has seen both
  // results pending. Without it the dispatch thread could overwrite them first.
  std::atomic<bool> checked{false};
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point completed;
  dispatcher_->CompleteDeferred(
      first,
      [&]() -> OverlappedResult {
        step("completion 1")();
        completed = std::chrono::steady_clock::now();
        return {0, 0x20, 12};
      },
      [&] {
        while (!checked) std::this_thread::yield();  // the words are read before any completion
        step("pre 1")();
      },
      step("post 1"));
  // This form takes a fixed result instead of computing one. Result 6 is a failure without a
  // length, so the length word ends as 0xFFFFFFFF.
  dispatcher_->CompleteDeferred(second, step("action 2"), {6, {}, {}}, {}, step("post 2"));
  EXPECT_EQ(Word(first + kOverlappedResult), kStatusPending);
  EXPECT_EQ(Word(second + kOverlappedResult), kStatusPending);
  checked = true;
  DrainDispatcher();
  // The pause lies between the pre-callback and the completion. start was taken before queueing,
  // so the lower bound holds however long the gate stayed shut.
  EXPECT_GE(completed - start, std::chrono::milliseconds(100));
  // Read without the lock: the drain's marker ran after the last step, so nothing appends any
  // more.
  EXPECT_EQ(steps, (std::vector<std::string>{"pre 1", "completion 1", "post 1", "action 2", "post 2"}));
  EXPECT_EQ(Word(first + kOverlappedExtendedError), 0x20u);
  EXPECT_EQ(Word(first + kOverlappedLength), 12u);
  EXPECT_EQ(Word(first + kOverlappedResult), 0u);
  EXPECT_EQ(Word(second + kOverlappedResult), 6u);
  EXPECT_EQ(Word(second + kOverlappedLength), 0xFFFFFFFFu);
}

TEST_F(DispatcherTest, StopEndsAPauseAndDestroysWhatIsLeftUnrun) {
  std::atomic<bool> pre{false}, completion{false}, later{false};
  // The only strong reference moves into the posted closure below. held can therefore expire only
  // when that closure is destroyed, which shows that Stop dropped the item and did not just leave
  // it queued.
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> held = token;
  const u32 overlapped = Overlapped();
  dispatcher_->CompleteDeferred(
      overlapped, [&] { completion = true; }, {0, {}, {}}, [&] { pre = true; }, {});
  dispatcher_->Post([&, token = std::move(token)] { later = true; });
  // Once the pre-callback has run, the dispatch thread is in the pause before the completion,
  // which is where Stop has to land.
  ASSERT_TRUE(WaitUntil([&] { return pre.load(); }));
  const auto start = std::chrono::steady_clock::now();
  dispatcher_->Stop();
  // The limit is under the 100 ms pause, so a Stop that sat the pause out would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
  EXPECT_FALSE(completion);
  EXPECT_FALSE(later);
  EXPECT_TRUE(held.expired());
  EXPECT_EQ(Word(overlapped + kOverlappedResult), kStatusPending);
  EXPECT_FALSE(dispatcher_->IsRunning());
  // Due in an hour, so it can't fire during the test. A stopped dispatcher must refuse it; after
  // the restart the same item is accepted.
  auto item = platform::QueueTimerOnce([](void*) {}, nullptr, std::chrono::steady_clock::now() + std::chrono::hours(1));
  EXPECT_FALSE(dispatcher_->AddTimerItem(item));
  if (auto strong = item.lock()) strong->Disarm();
  // It starts again.
  dispatcher_->Start();
  DrainDispatcher();
  EXPECT_TRUE(dispatcher_->AddTimerItem(item));
}

// The answer depends on the calling thread: false on the test's thread, true inside a posted item.
TEST_F(DispatcherTest, TheDispatchThreadKnowsItself) {
  EXPECT_FALSE(dispatcher_->IsDispatchThread());
  std::atomic<bool> inside{false};
  dispatcher_->Post([&] { inside = dispatcher_->IsDispatchThread(); });
  DrainDispatcher();
  EXPECT_TRUE(inside);
  ThreadReference thread = dispatcher_->GetDispatchThread();
  ASSERT_TRUE(thread);
  EXPECT_NE(thread->GetName().find("Kernel Dispatch"), std::string::npos);
}

TEST_F(DispatcherTest, DPCsQueueOnceAndRunOnTheirStackAtDispatchLevel) {
  const u32 dpc = DPC(&RecordDPC, 0x100, 0x1234);
  EXPECT_TRUE(dispatcher_->InsertDPC(dpc, 1, 2));
  // A record that is already queued is refused, and RemoveDPC likewise reports whether the record
  // was queued at all.
  EXPECT_FALSE(dispatcher_->InsertDPC(dpc, 3, 4));
  EXPECT_TRUE(dispatcher_->RemoveDPC(dpc));
  EXPECT_FALSE(dispatcher_->RemoveDPC(dpc));
  // A record outside guest memory is refused, never touched.
  EXPECT_FALSE(dispatcher_->InsertDPC(0xFFFFFFF0, 0, 0));
  EXPECT_FALSE(dispatcher_->RemoveDPC(0));
  // The completions return nothing to check, so these two calls only have to come back without
  // touching the bad address.
  dispatcher_->CompleteOverlapped(0xFFFFFFF0, {0, {}, {}});
  dispatcher_->CompleteDeferred(0, [] {}, {0, {}, {}}, {}, {});

  BindCaller();
  ASSERT_TRUE(dispatcher_->InsertDPC(dpc, 5, 6));
  // Inside an interrupt nothing runs; leaving the outermost one lets the drain run.
  EnterInterrupt();
  // Returns with the record still queued, so the same DPC runs in the second drain below.
  dispatcher_->RunDPCs();
  EXPECT_TRUE(Seen().empty());
  // True says that the outermost interrupt level was left.
  EXPECT_TRUE(LeaveInterrupt());
  dispatcher_->RunDPCs();
  const auto seen = Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].dpc, dpc);
  EXPECT_EQ(seen[0].context, 0x1234u);
  EXPECT_EQ(seen[0].argument1, 5u);
  EXPECT_EQ(seen[0].argument2, 6u);
  // On the DPC stack, below the pointer by the call's own frame.
  EXPECT_LE(seen[0].r1, dispatcher_->GetDPCStackPointer());
  EXPECT_GT(seen[0].r1, dispatcher_->GetDPCStackPointer() - 0x100);
  EXPECT_EQ(seen[0].irql, 2);
  EXPECT_EQ(seen[0].dpc_active, 1u);
  // The drain has put back the caller's stack pointer, IRQL and DPC-active word.
  EXPECT_EQ(caller_->GetContext()->r1, 0x7000F000u);
  EXPECT_EQ(membase()[pcr_ + 0x18], 0);
  EXPECT_EQ(Word(pcr_ + 0x150), 0u);
  // Byte +2 of the record is 0 again after the run.
  EXPECT_EQ(membase()[dpc + 2], 0);
}

TEST_F(DispatcherTest, ADrainDoesNotReenterAndAStoppedDPCRestoresTheThread) {
  g_dispatcher = &*dispatcher_;
  // IRQL 1 rather than 0, so that restoring the caller's level can be told apart from just
  // clearing the byte.
  BindCaller(1);
  const u32 inner = DPC(&RecordDPC, 0x200);
  const u32 outer = DPC(&ReentrantDPC, 0x240, inner);
  ASSERT_TRUE(dispatcher_->InsertDPC(outer, 0, 0));
  // One call runs both: outer records itself, queues inner with 7 and 8, its nested RunDPCs
  // returns at once, and this drain then goes on to inner.
  dispatcher_->RunDPCs();
  auto seen = Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].dpc, outer);
  EXPECT_EQ(seen[1].dpc, inner);
  EXPECT_EQ(seen[1].argument1, 7u);

  const u32 stopped = DPC(&StoppedDPC, 0x280);
  ASSERT_TRUE(dispatcher_->InsertDPC(stopped, 0, 0));
  // The stop passes out of RunDPCs to the caller, yet r1, IRQL and the DPC-active word must be
  // restored on the way.
  EXPECT_THROW(dispatcher_->RunDPCs(), ThreadStop);
  EXPECT_EQ(caller_->GetContext()->r1, 0x7000F000u);
  EXPECT_EQ(membase()[pcr_ + 0x18], 1);
  EXPECT_EQ(Word(pcr_ + 0x150), 0u);
  // Later DPCs still run, here and on the dispatch thread.
  ASSERT_TRUE(dispatcher_->InsertDPC(inner, 9, 9));
  dispatcher_->RunDPCs();
  // Outer, inner and this run of inner make three; StoppedDPC records nothing.
  EXPECT_EQ(Seen().size(), 3u);
  ASSERT_TRUE(dispatcher_->InsertDPC(inner, 10, 10));
  // Asks the dispatch thread for the drain. The argument 10 shows that the fourth entry is this
  // run.
  dispatcher_->PostRunDPCs();
  DrainDispatcher();
  seen = Seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3].argument1, 10u);
  g_dispatcher = nullptr;
}

}  // namespace
}  // namespace kiv::test
