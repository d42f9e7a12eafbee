/*
 * Runs real kernel threads through their life: start, suspend and resume, stop, exit, and the
 * guest-visible KTHREAD fields that reflect it. Bodies are either guest routines placed in the
 * code area or host lambdas. The tests share a pattern: start the thread, act on it, Join, read
 * its exit code at KTHREAD +0x140, and close the handle last, because the handle keeps the thread
 * object alive for those reads.
 */
#include <atomic>
#include <thread>

#include "base/platform/event.h"
#include "base/platform/thread.h"
#include "base/thread_stop.h"
#include "kernel/objects/waits.h"
#include "thread_fixture.h"

namespace kiv::test {
namespace {

// What the guest body saw.
struct Seen {
  u64 r1, r3, r4, r13;
  u32 back_chain, pcr_tls, pcr_kthread, stack_top, stack_limit;
  KernelThread* thread;
};
// Written by the thread that runs Body and read by the test only after Join, so it needs no lock.
Seen g_seen;
std::atomic<int> g_calls{0};

// Copies the entry registers, the word at r1 and the control region fields before it changes
// anything. The initialiser follows the field order of Seen.
void Body(ppc::PPCContext& ctx, u8* membase) {
  const u32 pcr = static_cast<u32>(ctx.r13);
  g_seen = {ctx.r1, ctx.r3, ctx.r4, ctx.r13, LoadBE<u32>(membase + static_cast<u32>(ctx.r1)),
            LoadBE<u32>(membase + pcr), LoadBE<u32>(membase + pcr + 0x100), LoadBE<u32>(membase + pcr + 0x70),
            LoadBE<u32>(membase + pcr + 0x74), KernelThread::GetCallingThread()};
  ctx.r3 = 0x1234;  // the exit code
}

void Count(ppc::PPCContext&, u8*) { g_calls.fetch_add(1); }

TEST_F(ThreadTest, AGuestThreadRunsItsStartRoutineAndEndsWithItsCode) {
  const u32 process = MakeTitleProcess(0x14, 0x20);
  auto owned = GuestThread(Function(0x100, &Body), 0xABCD);
  KernelThread* thread = owned.get();
  const u32 handle = Start(std::move(owned));
  Join(handle);
  const u32 kthread = thread->GetGuestObject();
  const GuestStack stack_after = thread->GetStack();
  EXPECT_EQ(stack_after.base, 0u);  // freed at the end

  EXPECT_EQ(g_seen.thread, thread);
  EXPECT_EQ(g_seen.r3, 0xABCDu);
  EXPECT_EQ(g_seen.r13, thread->GetPCRPtr());
  EXPECT_EQ(g_seen.pcr_kthread, kthread);
  EXPECT_EQ(g_seen.pcr_tls, thread->GetTLSPtr());
  // The TLS area starts exactly where the stack ends.
  EXPECT_EQ(g_seen.pcr_tls, g_seen.stack_top);
  EXPECT_EQ(g_seen.stack_top - g_seen.stack_limit, 0x10000u);  // 64 KiB by default
  EXPECT_EQ(g_seen.r1, ((g_seen.stack_top - 80) - 80) & ~0xFull);  // the first frame below r1 = top - 80
  EXPECT_EQ(g_seen.back_chain, g_seen.stack_top - 80);

  // The KTHREAD shows the end; the process list lost the thread again.
  const u8* k = membase() + kthread;
  EXPECT_EQ(k[0x00], 6u);
  EXPECT_EQ(Word(kthread + 0x04), 1u);
  EXPECT_EQ(k[0x6C], 4u);
  EXPECT_EQ(k[0xBE], 1u);
  EXPECT_EQ(Word(kthread + 0x140), 0x1234u);
  EXPECT_EQ(Word(kthread + 0x84), process);
  EXPECT_EQ(Word(kthread + 0x14C), thread->GetThreadID());
  EXPECT_EQ(Word(kthread + 0x150), kCodeBase + 0x100u);
  EXPECT_EQ(Word(kthread + 0x54), 0x01000201u);
  EXPECT_EQ(Word(kthread + 0x9C), 0xFDFFD7FFu);
  // The 0x14 given to MakeTitleProcess returns here as an offset into the thread's TLS area.
  EXPECT_EQ(Word(kthread + 0x68), thread->GetTLSPtr() + 0x14u);
  EXPECT_EQ(Word(process + 0x14), 0u);
  // A list head that points to itself is an empty list.
  EXPECT_EQ(Word(process + 0x04), process + 0x04);
  EXPECT_EQ(thread->GetName(), fmt::format("XThread{:04X} ({:08X})", thread->GetThread()->system_id(), handle));

  const u32 id = thread->GetThreadID();
  EXPECT_TRUE(registry_->FindThreadByID(id));
  ASSERT_TRUE(table_->CloseHandle(handle));
  EXPECT_FALSE(registry_->FindThreadByID(id));  // finished and unreferenced: gone
}

TEST_F(ThreadTest, AThreadCreatedSuspendedStartsAtItsFirstResume) {
  // The counter is shared by several tests, so each one that checks it resets it first.
  g_calls = 0;
  auto owned = GuestThread(Function(0x10, &Count), 0, KernelThread::kCreateSuspended);
  KernelThread* thread = owned.get();
  const u32 handle = Start(std::move(owned));
  EXPECT_EQ(thread->GetSuspendCount(), 1u);
  const s64 poll = 0;
  // A zero timeout only polls: the timeout status shows that the suspended thread has not ended.
  EXPECT_EQ(registry_->WaitForObject(handle, 0, 0, 0, &poll), kStatusTimeout);
  u32 previous = 9;
  // previous receives the count before the call, so 1 here means that this resume took it to 0 and
  // let the thread run.
  EXPECT_EQ(thread->Resume(&previous), 0u);
  EXPECT_EQ(previous, 1u);
  Join(handle);
  EXPECT_EQ(g_calls.load(), 1);
  EXPECT_EQ(thread->Resume(&previous), 0u);  // at count 0: nothing
  EXPECT_EQ(previous, 0u);
  ASSERT_TRUE(table_->CloseHandle(handle));
}

// The stop is pending before the first resume, so the body must not run even once, and the stop's
// code 77 still becomes the exit code.
TEST_F(ThreadTest, AStopRequestedBeforeTheStartEndsTheThreadAtItsBodysStart) {
  g_calls = 0;
  auto owned = GuestThread(Function(0x10, &Count), 0, KernelThread::kCreateSuspended);
  KernelThread* thread = owned.get();
  const u32 handle = Start(std::move(owned));
  thread->RequestStop(77);
  thread->Resume(nullptr);
  Join(handle);
  EXPECT_EQ(g_calls.load(), 0);
  EXPECT_EQ(Word(thread->GetGuestObject() + 0x140), 77u);
  ASSERT_TRUE(table_->CloseHandle(handle));
}

TEST_F(ThreadTest, StopsLandInSleepsDelaysAndWaits) {
  struct Case {
    const char* name;
    std::function<void(KernelThread&)> block;
  };
  auto event = platform::Event::CreateManualResetEvent(false);
  // Each block lasts far longer than the test should, or forever, so only the stop can end it in
  // time.
  const Case cases[] = {
      {"sleep", [](KernelThread&) { KernelThread::SleepFor(60'000'000); }},
      {"alertable delay", [](KernelThread& t) { t.Delay(1, 1, -600'000'000); }},
      {"delay", [](KernelThread& t) { t.Delay(1, 0, -600'000'000); }},
      {"host wait", [&](KernelThread&) { registry_->WaitForHostHandle(event.get(), kWaitForever); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set just before the blocking call, so the stop may arrive shortly before the block or within
    // it; both must end the thread.
    std::atomic<bool> blocking{false};
    KernelThread* thread = nullptr;
    auto owned = HostThread([&]() -> s32 {
      blocking = true;
      c.block(*thread);
      return 5;  // not reached
    });
    // The body uses this pointer, so it must be assigned before Start.
    thread = owned.get();
    const u32 handle = Start(std::move(owned));
    while (!blocking) std::this_thread::yield();
    thread->RequestStop(9);
    Join(handle);
    // Exit code 9 comes from the stop; 5 would mean that the blocking call had returned normally.
    EXPECT_EQ(Word(thread->GetGuestObject() + 0x140), 9u);
    ASSERT_TRUE(table_->CloseHandle(handle));
  }
}

TEST_F(ThreadTest, SuspendCountsNestAndStopAt255) {
  std::atomic<bool> go{false};
  u32 handle = 0;
  KernelThread* thread = StartWaiting(go, &handle);
  u32 previous = 0;
  EXPECT_EQ(thread->Suspend(&previous), 0u);
  EXPECT_EQ(previous, 0u);
  EXPECT_EQ(thread->Suspend(&previous), 0u);
  EXPECT_EQ(previous, 1u);
  EXPECT_EQ(thread->Resume(&previous), 0u);
  EXPECT_EQ(thread->GetSuspendCount(), 1u);
  while (thread->GetSuspendCount() < 255) thread->Suspend(nullptr);
  // The count is kept in one byte, so a 256th suspend would wrap it to 0. It is refused instead,
  // and the count stays at 255.
  EXPECT_EQ(thread->Suspend(&previous), 0xC000004Au);
  EXPECT_EQ(previous, 255u);
  EXPECT_EQ(thread->GetSuspendCount(), 255u);
  // A forced stop resumes the thread fully first; outside translated code it stops at a safe point.
  thread->RequestStop(3);
  thread->ForceStop();
  EXPECT_EQ(thread->GetSuspendCount(), 0u);
  Join(handle);
  EXPECT_EQ(Word(thread->GetGuestObject() + 0x140), 3u);
  ASSERT_TRUE(table_->CloseHandle(handle));
}

TEST_F(ThreadTest, TheGraphicsInterruptRunsOnTheRaisingThread) {
  Function(0x20, &Body);
  dispatcher_->SetGraphicsInterrupt(kCodeBase + 0x20, 0xABCD0123);
  // Cleared so that a record left by an earlier test can't satisfy the checks below.
  g_seen = {};
  KernelThread* thread = nullptr;
  auto owned = HostThread([&]() -> s32 {
    // The callback gets the first argument, 7, in r3 and the registered context in r4. It runs on
    // this thread before the call returns, which is why Join is enough to make g_seen readable.
    dispatcher_->RaiseGraphicsInterrupt(7, 0xFFFFFFFF);
    return 0;
  });
  thread = owned.get();
  const u32 handle = Start(std::move(owned));
  Join(handle);
  EXPECT_EQ(g_seen.thread, thread);
  EXPECT_EQ(g_seen.r3, 7u);
  EXPECT_EQ(g_seen.r4, 0xABCD0123u);
  EXPECT_EQ(membase()[thread->GetPCRPtr() + 0x10C], 2u);
  ASSERT_TRUE(table_->CloseHandle(handle));
}

TEST_F(ThreadTest, AttributesAndTLSSlots) {
  // 0x10 bytes make four 32-bit slots, so index 3 is the last valid one. Index 4 is refused and
  // leaves the output untouched.
  MakeTitleProcess(0, 0x10);  // four slots
  std::atomic<bool> go{false};
  u32 handle = 0;
  KernelThread* thread = StartWaiting(go, &handle);
  u32 value = 0x55;
  EXPECT_TRUE(thread->SetTLSValue(3, 0xCAFE));
  EXPECT_TRUE(thread->GetTLSValue(3, &value));
  EXPECT_EQ(value, 0xCAFEu);
  value = 0x55;
  EXPECT_FALSE(thread->GetTLSValue(4, &value));
  EXPECT_EQ(value, 0x55u);
  // Priorities are clamped to 0 through 31: 40 becomes 31 and -20 becomes 0.
  thread->SetPriority(40);
  EXPECT_EQ(membase()[thread->GetGuestObject() + 0x70], 31u);
  thread->SetPriority(-20);
  EXPECT_EQ(membase()[thread->GetGuestObject() + 0x70], 0u);
  thread->SetActiveCPU(3);
  // A mask of 0 names no processor, and 64 is bit 6, past the last processor, 5. Both are refused
  // and the thread stays on processor 3.
  EXPECT_FALSE(thread->SetAffinity(0));
  EXPECT_FALSE(thread->SetAffinity(64));
  EXPECT_EQ(thread->GetActiveCPU(), 3u);
  // 0x30 has bits 4 and 5 set, and the higher one is taken.
  EXPECT_TRUE(thread->SetAffinity(0x30));
  EXPECT_EQ(thread->GetActiveCPU(), 5u);
  thread->SetLastError(0x57);
  EXPECT_EQ(thread->GetLastError(), 0x57u);
  thread->SetName("Worker");
  EXPECT_EQ(thread->GetName(), fmt::format("Worker ({:08X})", handle));
  go = true;
  Join(handle);
  ASSERT_TRUE(table_->CloseHandle(handle));
}

// The top byte of the flags is a processor mask: 0x02 is bit 1 and gives processor 1, 0x30 gives
// 5. 0x40 names no existing processor and gives 0, as does an empty mask.
TEST_F(ThreadTest, CreationFlagsPlaceTheThreadOnAProcessor) {
  struct Case {
    u32 flags;
    u8 cpu;
  };
  for (Case c : {Case{0x02000000, 1}, Case{0x30000000, 5}, Case{0x40000000, 0}, Case{0, 0}}) {
    auto owned = GuestThread(Function(0x10, &Count), 0, c.flags | KernelThread::kCreateSuspended);
    KernelThread* thread = owned.get();
    const u32 handle = Start(std::move(owned));
    EXPECT_EQ(thread->GetActiveCPU(), c.cpu) << std::hex << c.flags;
    thread->Resume(nullptr);
    Join(handle);
    ASSERT_TRUE(table_->CloseHandle(handle));
  }
}

// Even threads wait on the event and odd ones set it. Sets on an auto-reset event that is already
// signalled merge, so fewer than 100 waiters may wake; the count is therefore not checked. The
// stop ends both those still waiting and those that woke and went to sleep.
TEST_F(ThreadTest, HundredsOfThreadsStartStopAndEndWhileOthersWaitAndSignal) {
  auto event = platform::Event::CreateAutoResetEvent(false);
  std::atomic<int> woken{0};
  std::vector<u32> handles;
  for (int i = 0; i < 200; ++i) {
    const bool waiter = i % 2 == 0;
    handles.push_back(Start(HostThread([&, waiter]() -> s32 {
      if (waiter) {
        if (registry_->WaitForHostHandle(event.get(), kWaitForever) == platform::WaitResult::kSuccess) ++woken;
        KernelThread::SleepFor(60'000'000);  // stopped here
      } else {
        event->Set();
      }
      return 0;
    })));
  }
  for (auto& thread : registry_->GetAllThreads()) thread->RequestStop(1);
  for (u32 handle : handles) {
    Join(handle);
    ASSERT_TRUE(table_->CloseHandle(handle));
  }
  // Once every thread has ended and its handle is closed, the registry must hold none of them.
  EXPECT_TRUE(registry_->GetAllThreads().empty());
}

}  // namespace
}  // namespace kiv::test

namespace kiv::test {
namespace {

TEST_F(ThreadTest, AStopWakesASelfSuspendedThread) {
  // True from the start, so the callback runs without delay and the thread suspends itself.
  std::atomic<bool> go{true};
  u32 handle = 0;
  KernelThread* thread = StartWaiting(go, &handle, [](KernelThread& self) { self.Suspend(nullptr); });
  while (thread->GetSuspendCount() == 0) std::this_thread::yield();
  // Nobody calls Resume: the stop alone has to wake the thread, or Join would hang.
  thread->RequestStop(12);
  Join(handle);
  EXPECT_EQ(Word(thread->GetGuestObject() + 0x140), 12u);
  ASSERT_TRUE(table_->CloseHandle(handle));
}

TEST_F(ThreadTest, ASuspendOutsideTranslatedCodeWaitsForTheNextSafePoint) {
  // The flags fix the order: running comes before the suspend, release after it, and released
  // shows that the thread kept going although it was suspended.
  std::atomic<bool> running{false}, release{false}, released{false}, after_check{false};
  auto owned = HostThread([&]() -> s32 {
    running = true;
    while (!release) std::this_thread::yield();  // host code with no safe point
    released = true;
    KernelThread::CheckStop();  // blocks here while suspended
    after_check = true;
    return 0;
  });
  KernelThread* thread = owned.get();
  const u32 handle = Start(std::move(owned));
  while (!running) std::this_thread::yield();
  EXPECT_EQ(thread->Suspend(nullptr), 0u);  // not in translated code: deferred
  release = true;
  while (!released) std::this_thread::yield();
  // The thread is past the spin loop but must be held in CheckStop until the resume below.
  EXPECT_FALSE(after_check.load());
  EXPECT_EQ(thread->Resume(nullptr), 0u);
  Join(handle);
  EXPECT_TRUE(after_check.load());
  ASSERT_TRUE(table_->CloseHandle(handle));
}

}  // namespace
}  // namespace kiv::test

namespace kiv::test {
namespace {

TEST_F(ThreadTest, ASelfSuspendAt255IsRefusedWithoutBlocking) {
  std::atomic<bool> go{false};
  std::atomic<u32> status{0}, previous{0};
  u32 handle = 0;
  // The callback runs only after go is set, which leaves the test time to write the count first.
  KernelThread* thread = StartWaiting(go, &handle, [&](KernelThread& self) {
    u32 count = 0;
    // A refused suspend must return here. If it blocked, nobody would resume the thread and Join
    // would hang.
    status = self.Suspend(&count);
    previous = count;
  });
  membase()[thread->GetGuestObject() + 0xBC] = 0xFF;  // as 255 suspensions deferred would leave it
  go = true;
  Join(handle);
  EXPECT_EQ(status.load(), 0xC000004Au);
  EXPECT_EQ(previous.load(), 255u);
  EXPECT_EQ(membase()[thread->GetGuestObject() + 0xBC], 0xFFu);
  ASSERT_TRUE(table_->CloseHandle(handle));
}

}  // namespace
}  // namespace kiv::test
