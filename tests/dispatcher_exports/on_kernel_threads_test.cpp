// Dispatcher-object, wait and spin-lock exports on KernelThreads of a title with a kernel block:
// ownership by a thread's KTHREAD, waits on a thread's KTHREAD, the title process type of a named
// timer, a stop that ends a spin on a lock held for ever, and a ping-pong of two threads.
#include <gtest/gtest.h>

#include <atomic>

#include "base/endian.h"
#include "kernel/modules/export_symbols.h"
#include "kernel/objects/kernel_object.h"
#include "kernel/objects/kernel_thread.h"
#include "kernel/objects/object_table.h"
#include "kernel/objects/thread_registry.h"
#include "support/platform_wait_helpers.h"
#include "support/test_title.h"

// Runs the Nt and Ke forms of the dispatcher exports on KernelThreads, with objects in guest
// memory that several threads of one title share. Nt calls take a handle, Ke calls the guest
// address of the object itself. Host atomics or the events under test put the threads in order,
// and guest memory is set up before the thread that uses it starts or is told to go on. A thread
// begun with Start is joined before its title goes away.
KIV_DECLARE_IMP(NtCreateMutant);
KIV_DECLARE_IMP(NtReleaseMutant);
KIV_DECLARE_IMP(NtWaitForSingleObjectEx);
KIV_DECLARE_IMP(NtCreateTimer);
KIV_DECLARE_IMP(KeInitializeMutant);
KIV_DECLARE_IMP(KeReleaseMutant);
KIV_DECLARE_IMP(KeInitializeEvent);
KIV_DECLARE_IMP(KeSetEvent);
KIV_DECLARE_IMP(KeWaitForSingleObject);
KIV_DECLARE_IMP(KfAcquireSpinLock);

namespace kiv::test {
namespace {
using kernel::KernelThread;

constexpr u32 kTimeout = 0x102;

TEST(DispatcherExportsOnKernelThreads, MutantsBelongToTheCallingThreadsKThread) {
  TestTitle title;
  // A wait given this address returns at once with kTimeout if the object is not free; a wait
  // given 0 instead has no limit.
  const u32 poll = title.Alloc(8);  // a zero time-out
  const u32 out = title.Alloc(4);
  const u32 mutant = title.Alloc(32);
  // Hands the turn back and forth: 1 means the owner holds both mutants, 2 that the other thread
  // has been refused, 3 that the owner has released them.
  std::atomic<int> step{0};
  const u32 owner = title.Start([&](CallExport& call) {
    const u32 kthread = KernelThread::GetCurrentKThreadAddress();
    ASSERT_EQ(call(KIV_IMP(NtCreateMutant), {out, 0, 1}), 0u);
    const u32 body = title.objects().LookupByHandle(call.Load<u32>(out))->GetBodyAddress();
    // Offset 24 of a mutant holds its owner's KTHREAD address, in the handle's body as in the
    // title's own block.
    EXPECT_EQ(call.Load<u32>(body + 24), kthread);
    call(KIV_IMP(KeInitializeMutant), {mutant, 1});
    EXPECT_EQ(call.Load<u32>(mutant + 24), kthread);
    // The word at offset 4 is 0 while the mutant is owned.
    EXPECT_EQ(call.Load<u32>(mutant + 4), 0u);
    step = 1;
    while (step.load() != 2) KernelThread::SleepFor(100);
    EXPECT_EQ(call(KIV_IMP(NtReleaseMutant), {call.Load<u32>(out)}), 0u);
    EXPECT_EQ(call(KIV_IMP(KeReleaseMutant), {mutant, 0, 0, 0}), 0u);
    EXPECT_EQ(call.Load<u32>(mutant + 24), 0u);
    step = 3;
  });
  title.Run([&](CallExport& call) {
    while (step.load() != 1) KernelThread::SleepFor(100);
    const u32 handle = call.Load<u32>(out);
    // The owner is still waiting for step 2, so this poll must time out.
    EXPECT_EQ(call(KIV_IMP(NtWaitForSingleObjectEx), {handle, 1, 0, poll}), kTimeout);
    EXPECT_EQ(call(KIV_IMP(KeReleaseMutant), {mutant, 0, 0, 0}), 0xC0000046u);  // not the owner
    step = 2;
    while (step.load() != 3) KernelThread::SleepFor(100);
    EXPECT_EQ(call(KIV_IMP(NtWaitForSingleObjectEx), {handle, 1, 0, 0}), 0u);
    EXPECT_EQ(call(KIV_IMP(KeWaitForSingleObject), {mutant, 0, 0, 0, poll}), 0u);
    EXPECT_EQ(call.Load<u32>(mutant + 24), 0u);  // a wait leaves the title's header as it is
    // The release is accepted although the header names no owner, so the wait above did give this
    // thread the mutant.
    EXPECT_EQ(call(KIV_IMP(KeReleaseMutant), {mutant, 0, 0, 0}), 0u);
    EXPECT_EQ(call(KIV_IMP(NtReleaseMutant), {handle}), 0u);
  });
  title.Join(owner);
}

TEST(DispatcherExportsOnKernelThreads, AWaitOnAThreadsKThreadEndsWithTheThread) {
  TestTitle title;
  const u32 go = title.Alloc(16);
  // Done in a Run of its own, so the event is initialised before the worker can wait on it.
  title.Run([&](CallExport& call) { call(KIV_IMP(KeInitializeEvent), {go, 1, 0}); });
  const u32 worker = title.Start([&](CallExport& call) {
    EXPECT_EQ(call(KIV_IMP(KeWaitForSingleObject), {go, 0, 0, 0, 0}), 0u);
  });
  // The worker is held back by the unset event, so its handle still leads to a live thread here.
  const u32 kthread = title.threads().FindThreadByHandle(worker)->GetGuestObject();
  title.Run([&](CallExport& call) {
    const u32 poll = title.Alloc(8);
    EXPECT_EQ(call(KIV_IMP(KeWaitForSingleObject), {kthread, 0, 0, 0, poll}), kTimeout);
    EXPECT_EQ(call(KIV_IMP(KeSetEvent), {go, 0, 0}), 1u);
    // Waits without limit: the worker wakes from the event, ends, and its KTHREAD becomes
    // signalled.
    EXPECT_EQ(call(KIV_IMP(KeWaitForSingleObject), {kthread, 0, 0, 0, 0}), 0u);
  });
  title.Join(worker);
}

TEST(DispatcherExportsOnKernelThreads, ANamedTimerCarriesTheTitleProcessType) {
  TestTitle title;
  title.Run([&](CallExport& call) {
    const u32 out = call.base();
    ASSERT_EQ(call(KIV_IMP(NtCreateTimer), {out, 0, 0}), 0u);
    const u32 body = title.objects().LookupByHandle(call.Load<u32>(out))->GetBodyAddress();
    EXPECT_EQ(call.Host(body)[0], 8u);
    // The type byte is compared with the one in the title's process block instead of a fixed
    // number.
    EXPECT_EQ(call.Host(body)[2], title.membase()[title.title_process() + 0x2F]);
    // The word points to itself, the form of an empty circular list.
    EXPECT_EQ(call.Load<u32>(body + 8), body + 8);
  });
}

TEST(DispatcherExportsOnKernelThreads, AStopEndsASpinOnALockHeldForEver) {
  TestTitle title;
  const u32 lock = title.Alloc(4);
  // A nonzero word means the lock is taken, and no thread here will ever clear it.
  StoreBE<u32>(title.membase() + lock, 0x12345678);
  std::atomic<bool> spinning{false};
  std::atomic<bool> returned{false};
  const u32 handle = title.Start([&](CallExport& call) {
    spinning = true;
    call(KIV_IMP(KfAcquireSpinLock), {lock});
    returned = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return spinning.load(); }));
  title.threads().FindThreadByHandle(handle)->RequestStop(0);
  title.Join(handle);
  // The thread ended inside the call, so the line after it did not run.
  EXPECT_FALSE(returned.load());
  // Stopping a spinning thread must neither take nor free the lock.
  EXPECT_EQ(LoadBE<u32>(title.membase() + lock), 0x12345678u);
}

TEST(DispatcherExportsOnKernelThreads, EventPingPong) {
  TestTitle title;
  const u32 ping = title.Alloc(16);
  const u32 pong = title.Alloc(16);
  constexpr int kRounds = 200;
  title.Run([&](CallExport& call) {
    call(KIV_IMP(KeInitializeEvent), {ping, 1, 0});
    call(KIV_IMP(KeInitializeEvent), {pong, 1, 0});
  });
  const u32 partner = title.Start([&](CallExport& call) {
    for (int i = 0; i < kRounds; ++i) {
      // Each successful wait uses up the signal, so the partner cannot run ahead: round 2 needs a
      // second set of ping.
      EXPECT_EQ(call(KIV_IMP(KeWaitForSingleObject), {ping, 0, 1, 0, 0}), 0u);
      EXPECT_EQ(call(KIV_IMP(KeSetEvent), {pong, 0, 0}), 1u);
    }
  });
  title.Run([&](CallExport& call) {
    for (int i = 0; i < kRounds; ++i) {
      // KeSetEvent answers 1 in each round, although the event was not set before the call.
      EXPECT_EQ(call(KIV_IMP(KeSetEvent), {ping, 0, 0}), 1u);
      EXPECT_EQ(call(KIV_IMP(KeWaitForSingleObject), {pong, 0, 1, 0, 0}), 0u);
    }
  });
  title.Join(partner);
}

}  // namespace
}  // namespace kiv::test
