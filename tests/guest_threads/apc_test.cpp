/*
 * Queues APCs from the test thread to guest threads and checks which run, in what order and at
 * what point. The routines append to one mutex-guarded list, which a test compares once the thread
 * is joined. Tests hold the guest thread back with an atomic where records must be queued before
 * it delivers or ends. The fixture binds a caller state of its own first, because the queuing
 * calls run on the host's test thread.
 */
#include <atomic>
#include <mutex>
#include <vector>

#include "base/platform/event.h"
#include "kernel/objects/waits.h"
#include "kernel/xboxkrnl/spin_locks_and_apcs.h"
#include "thread_fixture.h"

namespace kiv::test {
namespace {

std::mutex g_lock;
// Shared by every test of the process, so SetUp empties it.
std::vector<u64> g_delivered;  // normal context of each routine run, in order

void NormalRoutine(ppc::PPCContext& ctx, u8*) {
  std::lock_guard lock(g_lock);
  g_delivered.push_back(ctx.r3);
}
// A kernel routine that cancels the normal routine through the scratch word.
void CancellingKernelRoutine(ppc::PPCContext& ctx, u8* membase) { StoreBE<u32>(membase + static_cast<u32>(ctx.r4), 0); }
// Logs 0xD000 plus the low 12 bits of r3, the record address: a record ending in 0x120 gives
// 0xD120. The small contexts that NormalRoutine logs can't be mistaken for it.
void Rundown(ppc::PPCContext& ctx, u8*) {
  std::lock_guard lock(g_lock);
  g_delivered.push_back(0xD000 + (ctx.r3 & 0xFFF));
}

class APCTest : public ThreadTest {
 protected:
  void SetUp() override {
    ThreadTest::SetUp();
    g_delivered.clear();
    // The queuing side needs a bound state with a processor control region of its own.
    caller_.emplace(0xFFFFFFFF, 0, space_.SystemHeapAlloc(kPCRSize, 32, 1), &space_, &runtime_);
    ThreadState::Bind(&*caller_);
    normal_ = Function(0x40, &NormalRoutine);
  }
  void TearDown() override {
    // Unbound while caller_ still exists, so that no binding to it is left behind.
    ThreadState::Bind(nullptr);
    ThreadTest::TearDown();
  }
  std::vector<u64> Delivered() {
    std::lock_guard lock(g_lock);
    return g_delivered;
  }

  std::optional<ThreadState> caller_;
  u32 normal_ = 0;
};

TEST_F(APCTest, UserAPCsRunInQueueOrderOnlyWhenTheThreadIsAlertable) {
  std::atomic<int> phase{0};
  std::atomic<u32> alertable_result{0}, critical_pending{1};
  KernelThread* thread = nullptr;
  auto owned = HostThread([&]() -> s32 {
    // Two enters and one leave keep the thread inside the region while the test queues its three
    // APCs.
    thread->EnterCriticalRegion();
    thread->EnterCriticalRegion();
    thread->LeaveCriticalRegion();
    phase = 1;
    while (phase != 2) KernelThread::SleepFor(100);  // a plain sleep delivers nothing
    // Reads 0 although three APCs are queued, because the critical region holds them back. The
    // initial 1 makes a missing store fail.
    critical_pending = thread->HasPendingAPCs();
    thread->LeaveCriticalRegion();
    // 600,000,000 units of 100 ns are 60 s, so a delay that ignored the APCs would stall the test.
    alertable_result = thread->Delay(1, 1, -600'000'000);  // ends at once: APCs are pending
    thread->DeliverAPCs();
    return 0;
  });
  // The body uses `thread` through a reference, so it must be set before Start lets the body run.
  thread = owned.get();
  const u32 handle = Start(std::move(owned));
  while (phase != 1) std::this_thread::yield();
  for (u32 i = 1; i <= 3; ++i) thread->EnqueueAPC(normal_, i, 0, 0);
  phase = 2;
  Join(handle);
  EXPECT_EQ(critical_pending.load(), 0u);
  EXPECT_EQ(alertable_result.load(), kStatusUserAPC);
  EXPECT_EQ(Delivered(), (std::vector<u64>{1, 2, 3}));
  ASSERT_TRUE(table_->CloseHandle(handle));
}

TEST_F(APCTest, AKernelRoutineMayCancelTheNormalRoutine) {
  const u32 kernel_routine = Function(0x50, &CancellingKernelRoutine);
  std::atomic<bool> queued{false};
  u32 handle = 0;
  KernelThread* thread = StartWaiting(queued, &handle, [](KernelThread& self) { self.DeliverAPCs(); });
  const u32 record = space_.SystemHeapAlloc(sizeof(XAPC), 32, 1);
  auto* apc = reinterpret_cast<XAPC*>(membase() + record);
  // Context 9 would appear in the list if the normal routine ran. The kernel routine prevents that
  // by writing 0 to the scratch word r4 points to.
  xboxkrnl::KeInitializeApc(apc, thread->GetGuestObject(), kernel_routine, 0, normal_, 1, 9);
  ASSERT_EQ(xboxkrnl::KeInsertQueueApc(space_, apc, 0, 0, 0, caller_->GetContext()), 1u);
  thread->EnqueueAPC(normal_, 10, 0, 0);
  queued = true;
  Join(handle);
  EXPECT_EQ(Delivered(), (std::vector<u64>{10}));  // the title's record ran its kernel routine only
  EXPECT_EQ(apc->inserted, 0u);
  ASSERT_TRUE(table_->CloseHandle(handle));
}

TEST_F(APCTest, WhatIsLeftAtTheEndIsRunDownUserAPCsFirst) {
  const u32 rundown = Function(0x60, &Rundown);
  std::atomic<bool> queued{false};
  u32 handle = 0;
  KernelThread* thread = StartWaiting(queued, &handle);
  auto title_apc = [&](u32 normal, u32 mode) {
    const u32 record = space_.SystemHeapAlloc(sizeof(XAPC), 32, 1);
    auto* apc = reinterpret_cast<XAPC*>(membase() + record);
    xboxkrnl::KeInitializeApc(apc, thread->GetGuestObject(), 0x82000000, rundown, normal, mode, 0);
    EXPECT_EQ(xboxkrnl::KeInsertQueueApc(space_, apc, 0, 0, 0, caller_->GetContext()), 1u);
    return record;
  };
  const u32 kernel_mode = title_apc(normal_, 0);
  // Queued after the kernel-mode record yet run down before it, so mode outranks queue order.
  const u32 user_mode = title_apc(normal_, 1);
  thread->EnqueueAPC(normal_, 1, 0, 0);  // kernel-made: freed, no rundown, never delivered
  queued = true;
  Join(handle);
  EXPECT_EQ(Delivered(), (std::vector<u64>{0xD000 + (user_mode & 0xFFF), 0xD000 + (kernel_mode & 0xFFF)}));
  ASSERT_TRUE(table_->CloseHandle(handle));
}

TEST_F(APCTest, ObjectWaitsEndOnAnAPCAndOnlyTheMultipleWaitDelivers) {
  const u32 event = table_->CreateEvent(true, false).value();
  std::atomic<int> phase{0};
  std::atomic<u32> single{0}, multiple{0};
  std::vector<u64> after_single;
  KernelThread* thread = nullptr;
  auto owned = HostThread([&]() -> s32 {
    phase = 1;
    // The event is never set and there is no time-out, so only an APC can end this wait.
    single = registry_->WaitForObject(event, 0, 1, 1, nullptr);
    after_single = Delivered();
    const u32 handles[] = {event};
    multiple = registry_->WaitForMultipleObjects(handles, 1, 0, 1, 1, nullptr);
    return 0;
  });
  thread = owned.get();
  const u32 handle = Start(std::move(owned));
  while (phase != 1) std::this_thread::yield();
  // May arrive before or during the wait, since an APC already pending ends an alertable wait as
  // well.
  thread->EnqueueAPC(normal_, 4, 0, 0);
  Join(handle);
  EXPECT_EQ(single.load(), kStatusUserAPC);
  EXPECT_TRUE(after_single.empty());  // still queued after the single wait
  EXPECT_EQ(multiple.load(), kStatusUserAPC);
  EXPECT_EQ(Delivered(), (std::vector<u64>{4}));
  ASSERT_TRUE(table_->CloseHandle(handle));
  ASSERT_TRUE(table_->CloseHandle(event));
}

TEST_F(APCTest, AThreadThatTakesNoAPCsRefusesThemAndTheRecordIsFreed) {
  std::atomic<bool> queued{false};
  u32 handle = 0;
  KernelThread* thread = StartWaiting(queued, &handle);
  // Clears the queueable byte in the guest thread object, which EnqueueAPC honours.
  membase()[thread->GetGuestObject() + kKThreadAPCQueueable] = 0;
  log::CaptureSink sink;
  thread->EnqueueAPC(normal_, 1, 2, 3);
  EXPECT_TRUE(sink.Contains(fmt::format(
      "EnqueueAPC: queue rejected (thid={}, normal={:08X}, ctx=00000001, arg1=00000002, arg2=00000003)",
      thread->GetThreadID(), normal_)));
  queued = true;
  Join(handle);
  ASSERT_TRUE(table_->CloseHandle(handle));
}

}  // namespace
}  // namespace kiv::test
