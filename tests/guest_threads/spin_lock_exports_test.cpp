// Guest spin locks, IRQL, APC, DPC, interrupt and interlocked-list exports through their guest
// entries.
#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/capture_sink.h"
#include "base/thread_stop.h"
#include "export_fixture.h"
#include "kernel/xboxkrnl/spin_locks_and_apcs.h"
#include "support/platform_wait_helpers.h"

KIV_DECLARE_IMP(KfAcquireSpinLock);
KIV_DECLARE_IMP(KfReleaseSpinLock);
KIV_DECLARE_IMP(KeAcquireSpinLockAtRaisedIrql);
KIV_DECLARE_IMP(KeTryToAcquireSpinLockAtRaisedIrql);
KIV_DECLARE_IMP(KeReleaseSpinLockFromRaisedIrql);
KIV_DECLARE_IMP(KeRaiseIrqlToDpcLevel);
KIV_DECLARE_IMP(KfRaiseIrql);
KIV_DECLARE_IMP(KfLowerIrql);
KIV_DECLARE_IMP(KeInitializeApc);
KIV_DECLARE_IMP(KeInsertQueueApc);
KIV_DECLARE_IMP(KeRemoveQueueApc);
KIV_DECLARE_IMP(NtQueueApcThread);
KIV_DECLARE_IMP(KeInitializeDpc);
KIV_DECLARE_IMP(KeInsertQueueDpc);
KIV_DECLARE_IMP(KeRemoveQueueDpc);
KIV_DECLARE_IMP(KeRetireDpcList);
KIV_DECLARE_IMP(KeInitializeInterrupt);
KIV_DECLARE_IMP(KeConnectInterrupt);
KIV_DECLARE_IMP(KeDisconnectInterrupt);
KIV_DECLARE_IMP(InterlockedPushEntrySList);
KIV_DECLARE_IMP(InterlockedPopEntrySList);
KIV_DECLARE_IMP(InterlockedFlushSList);
KIV_DECLARE_IMP(ExAcquireReadWriteLockExclusive);

namespace kiv::test {
namespace {

using kernel::XAPC;

// A plain function can capture nothing, so the DPC counts its runs in a global that SetUp resets
// for each test.
std::atomic<int> g_dpc_runs{0};
void CountingDPC(ppc::PPCContext&, u8*) { g_dpc_runs.fetch_add(1); }

class SpinLockExports : public ExportTest {
 protected:
  void SetUp() override {
    ExportTest::SetUp();
    g_dpc_runs = 0;
  }
  // Returns a DPC that is initialized but not yet queued; the caller inserts it. Its routine is
  // CountingDPC and its context 0x1234.
  u32 QueuedDPC() {
    const u32 dpc = Guest(sizeof(kernel::X_KDPC));
    Call(KIV_EXPORT_ENTRY(KeInitializeDpc), {dpc, Function(0x100, CountingDPC), 0x1234});
    return dpc;
  }
};

TEST_F(SpinLockExports, AcquireAndReleaseWithTheIRQL) {
  const u32 lock = Guest(4);
  Irql() = 0;
  // The answer is the IRQL before the raise, which the release takes back as its second argument.
  // The lock word holds the owner's PCR address, and zero means free.
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(KfAcquireSpinLock), {lock}), 0u);
  EXPECT_EQ(Load(lock), pcr_);
  EXPECT_EQ(Irql(), 2u);
  // A DPC queued meanwhile waits for the release to lower the IRQL.
  const u32 dpc = QueuedDPC();
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(KeInsertQueueDpc), {dpc, 1, 2}), 1u);
  EXPECT_EQ(g_dpc_runs.load(), 0);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(KeInsertQueueDpc), {dpc, 1, 2}), 0u);  // queued already
  context().r3 = 0x1234;
  Call(KIV_EXPORT_ENTRY(KfReleaseSpinLock), {lock, 0});
  // The release writes no result, so r3 still holds its first argument, the lock's address.
  EXPECT_EQ(context().r3, lock);  // kept
  EXPECT_EQ(Load(lock), 0u);
  EXPECT_EQ(Irql(), 0u);
  EXPECT_EQ(g_dpc_runs.load(), 1);

  // At raised IRQL: the IRQL is not touched; the try form refuses a held lock at once.
  Irql() = 2;
  Call(KIV_EXPORT_ENTRY(KeAcquireSpinLockAtRaisedIrql), {lock});
  EXPECT_EQ(Load(lock), pcr_);
  // The try runs on a second thread with its own PCR and is joined at once, so the lock is still
  // held by pcr_ when it is refused.
  std::thread([&] {
    GuestCaller other(space_, runtime_, Guest(kPCRSize));
    EXPECT_EQ(other(KIV_EXPORT_ENTRY(KeTryToAcquireSpinLockAtRaisedIrql), {lock}), 0u);
  }).join();
  Call(KIV_EXPORT_ENTRY(KeReleaseSpinLockFromRaisedIrql), {lock});
  EXPECT_EQ(Load(lock), 0u);
  EXPECT_EQ(Irql(), 2u);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(KeTryToAcquireSpinLockAtRaisedIrql), {lock}), 1u);
}

TEST_F(SpinLockExports, ReleaseWithAStopPendingStillReleases) {
  const u32 lock = Guest(4);
  Call(KIV_EXPORT_ENTRY(KfAcquireSpinLock), {lock});
  caller().RequestStop();
  // The release throws, yet the lock word must already be zero. Otherwise a thread unwound by a
  // stop would leave a lock that others spin on for good.
  EXPECT_THROW(Call(KIV_EXPORT_ENTRY(KfReleaseSpinLock), {lock, 0}), ThreadStop);
  EXPECT_EQ(Load(lock), 0u);
  // The first stop is cleared so that the same check can start afresh with the release that leaves
  // the IRQL alone.
  caller().ClearStop();
  Call(KIV_EXPORT_ENTRY(KfAcquireSpinLock), {lock});
  caller().RequestStop();
  EXPECT_THROW(Call(KIV_EXPORT_ENTRY(KeReleaseSpinLockFromRaisedIrql), {lock}), ThreadStop);
  EXPECT_EQ(Load(lock), 0u);
}

TEST_F(SpinLockExports, AStopEndsEverySpinOnAHeldLock) {
  const u32 lock = Guest(4);
  Store(lock, 0x12345678u);  // held by a thread that never releases it
  const u32 apc_thread = Guest(kKThreadSize);
  Store(apc_thread + kernel::kKThreadAPCLock, 0x12345678u);
  const u32 apc = Guest(sizeof(XAPC));
  // The APC entries get only the record; they reach the held lock through the thread address
  // stored in it here.
  Call(KIV_EXPORT_ENTRY(KeInitializeApc), {apc, apc_thread, 0, 0, 0x82000000, 1, 0});
  const u32 read_write_lock = Guest(56);
  // Nothing else in the record is preset, so the exclusive acquire is meant to hang on this inner
  // lock.
  Store(read_write_lock + 52, 0x12345678u);  // its spin lock
  struct Spin {
    ppc::PPCFunc* entry;
    u32 argument;
  };
  for (const Spin spin : {Spin{KIV_EXPORT_ENTRY(KfAcquireSpinLock), lock},
                          Spin{KIV_EXPORT_ENTRY(KeAcquireSpinLockAtRaisedIrql), lock},
                          Spin{KIV_EXPORT_ENTRY(KeInsertQueueApc), apc}, Spin{KIV_EXPORT_ENTRY(KeRemoveQueueApc), apc},
                          Spin{KIV_EXPORT_ENTRY(ExAcquireReadWriteLockExclusive), read_write_lock}}) {
    // Points into the spinning thread's own GuestCaller. It stays valid up to RequestStop because
    // the held lock keeps the call from returning before that.
    std::atomic<ThreadState*> spinning{nullptr};
    std::atomic<bool> unwound{false};
    std::thread thread([&] {
      GuestCaller other(space_, runtime_, Guest(kPCRSize));
      spinning = &other.thread();
      try {
        other(spin.entry, {spin.argument});
      } catch (const ThreadStop&) {
        unwound = true;
      }
    });
    ASSERT_TRUE(WaitUntil([&] { return spinning.load() != nullptr; }));
    // The pointer is published just before the call, so the sleep gives the thread time to reach
    // its spin. The check after it shows that the spin doesn't end by itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_FALSE(unwound.load());
    spinning.load()->RequestStop();
    thread.join();
    EXPECT_TRUE(unwound.load());
  }
  // The stopped spinners have neither taken nor cleared the word.
  EXPECT_EQ(Load(lock), 0x12345678u);
}

TEST_F(SpinLockExports, IrqlExports) {
  const u32 dpc = QueuedDPC();
  Irql() = 2;
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(KeInsertQueueDpc), {dpc, 0, 0}), 1u);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(KfRaiseIrql), {0xFFFFFF00}), 2u);  // the low byte: a lowering
  EXPECT_EQ(Irql(), 0u);
  EXPECT_EQ(g_dpc_runs.load(), 0);  // raising runs no DPCs, even when it lowers
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(KeRaiseIrqlToDpcLevel)), 0u);
  EXPECT_EQ(Irql(), 2u);
  // Lowering from 2 to 1 is enough to run the DPC queued at the top of the test: what counts is
  // falling below 2, not reaching 0.
  Call(KIV_EXPORT_ENTRY(KfLowerIrql), {1});
  EXPECT_EQ(Irql(), 1u);
  EXPECT_EQ(g_dpc_runs.load(), 1);
  // Below DPC level an insertion runs the DPC at once; remove answers whether it was queued.
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(KeInsertQueueDpc), {dpc, 0, 0}), 1u);
  EXPECT_EQ(g_dpc_runs.load(), 2);
  Irql() = 2;
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(KeInsertQueueDpc), {dpc, 0, 0}), 1u);
  // Removing the DPC before the IRQL falls means that it never runs for this insertion, so the
  // count stays at 2.
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(KeRemoveQueueDpc), {dpc}), 1u);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(KeRemoveQueueDpc), {dpc}), 0u);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(KeInsertQueueDpc), {dpc, 0, 0}), 1u);
  // Setting the IRQL directly runs nothing, unlike KfLowerIrql. The DPC is still queued for
  // KeRetireDpcList, which takes the count from 2 to 3.
  Irql() = 0;
  Call(KIV_EXPORT_ENTRY(KeRetireDpcList));
  EXPECT_EQ(g_dpc_runs.load(), 3);
}

TEST_F(SpinLockExports, InitializeDpcWritesItsRecord) {
  const u32 dpc = Guest(32);
  // The fill marks bytes that the export leaves alone. Bytes 0 to 27 belong to the record and must
  // change; byte 28 must keep its mark.
  std::fill_n(membase() + dpc, 32, 0xEE);
  Call(KIV_EXPORT_ENTRY(KeInitializeDpc), {dpc, 0x82001000, 0x5555});
  EXPECT_EQ(Load<u16>(dpc), 19u);
  for (u32 i = 2; i < 12; ++i) EXPECT_EQ(membase()[dpc + i], 0u) << i;
  EXPECT_EQ(Load(dpc + 12), 0x82001000u);
  EXPECT_EQ(Load(dpc + 16), 0x5555u);
  for (u32 i = 20; i < 28; ++i) EXPECT_EQ(membase()[dpc + i], 0u) << i;
  EXPECT_EQ(membase()[dpc + 28], 0xEEu);
}

TEST_F(SpinLockExports, InterruptObjects) {
  const u32 interrupt = Guest(24);
  std::fill_n(membase() + interrupt, 24, 0xEE);
  // Several arguments are wider than the byte they are stored in: 0x105 becomes 5, 0x106 becomes 6
  // and 0x109 becomes 9. 0x83 shifted left by one is 0x106, whose low byte 0x06 leaves bit 0 for
  // the connected flag.
  Call(KIV_EXPORT_ENTRY(KeInitializeInterrupt), {interrupt, 0x82002000, 0x77, 0x105, 0x106, 0x83, 0x109});
  EXPECT_EQ(Load(interrupt), 0x82002000u);
  EXPECT_EQ(Load(interrupt + 4), 0x77u);
  for (u32 i = 8; i < 16; ++i) EXPECT_EQ(membase()[interrupt + i], 0u);
  EXPECT_EQ(membase()[interrupt + 16], 5u);
  EXPECT_EQ(membase()[interrupt + 17], 6u);
  EXPECT_EQ(membase()[interrupt + 18], 0x06u);  // 0x83 << 1, the connected bit clear
  EXPECT_EQ(membase()[interrupt + 19], 9u);
  // Connect sets bit 0 of byte 18 and disconnect clears it. Each answers 1 when it changed the bit
  // and 0 when there was nothing to change, so the byte goes from 0x06 to 0x07 and back.
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(KeConnectInterrupt), {interrupt}), 1u);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(KeConnectInterrupt), {interrupt}), 0u);
  EXPECT_EQ(membase()[interrupt + 18], 0x07u);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(KeDisconnectInterrupt), {interrupt}), 1u);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(KeDisconnectInterrupt), {interrupt}), 0u);
  EXPECT_EQ(membase()[interrupt + 18], 0x06u);
}

// Builds a bare KTHREAD block as the target of APCs. No thread runs on it, so queued records stay
// in its lists until a test reads or removes them.
class APCExports : public SpinLockExports {
 protected:
  void SetUp() override {
    SpinLockExports::SetUp();
    target_ = Guest(kKThreadSize);
    for (u32 mode = 0; mode < 2; ++mode) {
      const u32 head = target_ + kernel::kKThreadAPCListHeads + 8 * mode;
      // An empty list is a head whose two links both point at itself. Mode 0 selects the kernel
      // list and mode 1 the user list, 8 bytes after it.
      Store(head, head);
      Store(head + 4, head);
    }
    // Insertion is refused while this byte is zero.
    membase()[target_ + kernel::kKThreadAPCQueueable] = 1;
  }
  // Asks for user mode, but with a zero normal routine the export stores mode 0. Tests that want
  // such a record in the user list write 1 to its byte 2 afterwards.
  u32 NewAPC(u32 normal_routine) {
    const u32 apc = Guest(sizeof(XAPC));
    Call(KIV_EXPORT_ENTRY(KeInitializeApc), {apc, target_, 0x82000100, 0, normal_routine, 1, 0x1234});
    return apc;
  }
  // Walks the forward links from the head and checks on the way that each back link names the node
  // before it. The links join records at their offset 8, so 8 is subtracted to get the record's
  // address.
  std::vector<u32> List(u32 mode) {
    std::vector<u32> records;
    const u32 head = target_ + kernel::kKThreadAPCListHeads + 8 * mode;
    u32 back = head;
    for (u32 at = Load(head); at != head; at = Load(at)) {
      EXPECT_EQ(Load(at + 4), back);
      back = at;
      records.push_back(at - 8);
    }
    EXPECT_EQ(Load(head + 4), back);
    return records;
  }
  u32 target_ = 0;
};

TEST_F(APCExports, InitializeStoresModeAndContextOnlyWithANormalRoutine) {
  const u32 apc = Guest(sizeof(XAPC));
  std::fill_n(membase() + apc, sizeof(XAPC), 0xEE);
  Call(KIV_EXPORT_ENTRY(KeInitializeApc), {apc, target_, 0x11, 0x22, 0, 1, 0x99});
  // The type byte 18 (0x12) and the zero byte after it, read as one halfword.
  EXPECT_EQ(Load<u16>(apc), 0x1200u);
  EXPECT_EQ(membase()[apc + 2], 0u);
  EXPECT_EQ(membase()[apc + 3], 0u);
  EXPECT_EQ(Load(apc + 4), target_);
  EXPECT_EQ(Load(apc + 8), 0xEEEEEEEEu);  // links untouched
  EXPECT_EQ(Load(apc + 0x10), 0x11u);
  EXPECT_EQ(Load(apc + 0x14), 0x22u);
  EXPECT_EQ(Load(apc + 0x18), 0u);
  EXPECT_EQ(Load(apc + 0x1C), 0u);
  EXPECT_EQ(Load(apc + 0x20), 0xEEEEEEEEu);
  // The same arguments with a normal routine: now mode 1 and context 0x99 are kept.
  Call(KIV_EXPORT_ENTRY(KeInitializeApc), {apc, target_, 0x11, 0x22, 0x33, 1, 0x99});
  EXPECT_EQ(membase()[apc + 2], 1u);
  EXPECT_EQ(Load(apc + 0x1C), 0x99u);
}

TEST_F(APCExports, InsertionOrder) {
  // All in the user list: with a normal routine at the tail, without one just before the first
  // record that has one.
  struct Case {
    std::vector<bool> with_normal;
    std::vector<int> order;  // insertion indices, head first
  };
  // The third case step by step: 0 goes to the tail, 1 goes before 0, 2 goes to the tail, and 3
  // goes before 0, the first record with a normal routine, and so after 1. That gives 1, 3, 0, 2.
  const Case cases[] = {
      {{true, true, true}, {0, 1, 2}},
      {{false, false}, {0, 1}},
      {{true, false, true, false}, {1, 3, 0, 2}},
      {{true, true, false, false, false}, {2, 3, 4, 0, 1}},
      {{false, true, false}, {0, 2, 1}},
  };
  for (const Case& c : cases) {
    const u32 head = target_ + kernel::kKThreadAPCListHeads + 8;
    // Pointing the head at itself drops the records of the case before; they still hold old links
    // but are not used again.
    Store(head, head);
    Store(head + 4, head);
    std::vector<u32> apcs;
    for (bool normal : c.with_normal) {
      apcs.push_back(NewAPC(normal ? 0x82000200 : 0));
      membase()[apcs.back() + 2] = 1;
      EXPECT_EQ(Call(KIV_EXPORT_ENTRY(KeInsertQueueApc), {apcs.back(), 0xA1, 0xA2}), 1u);
    }
    std::vector<u32> expected;
    for (int index : c.order) expected.push_back(apcs[index]);
    EXPECT_EQ(List(1), expected);
  }
}

TEST_F(APCExports, InsertedOnceRemovedOnce) {
  // Records without a normal routine, in user mode by hand, go ahead of all that have one, in their
  // insertion order.
  std::vector<u32> normal{NewAPC(0x82000200), NewAPC(0x82000204)};
  for (u32 apc : normal) EXPECT_EQ(Call(KIV_EXPORT_ENTRY(KeInsertQueueApc), {apc, 0, 0}), 1u);
  std::vector<u32> bare;
  for (int i = 0; i < 3; ++i) {
    bare.push_back(NewAPC(0));
    membase()[bare.back() + 2] = 1;  // the user list
    EXPECT_EQ(Call(KIV_EXPORT_ENTRY(KeInsertQueueApc), {bare.back(), 0xB1, 0xB2}), 1u);
  }
  EXPECT_EQ(List(1), (std::vector<u32>{bare[0], bare[1], bare[2], normal[0], normal[1]}));
  EXPECT_EQ(Load(bare[0] + 0x20), 0xB1u);
  EXPECT_EQ(Load(bare[0] + 0x24), 0xB2u);
  // Byte 3 is the record's queued flag, set by the insertion.
  EXPECT_EQ(membase()[bare[0] + 3], 1u);

  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(KeInsertQueueApc), {bare[1], 0, 0}), 0u);  // queued already
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(KeRemoveQueueApc), {bare[1]}), 1u);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(KeRemoveQueueApc), {bare[1]}), 0u);
  EXPECT_EQ(List(1), (std::vector<u32>{bare[0], bare[2], normal[0], normal[1]}));
  EXPECT_EQ(Irql(), 0u);  // raised for the lock only

  // bare[1] was removed above, so it is free to be queued and the refusal comes from the thread
  // alone.
  membase()[target_ + kernel::kKThreadAPCQueueable] = 0;
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(KeInsertQueueApc), {bare[1], 0, 0}), 0u);
  // With no thread there is no list and no lock to take, so both calls must answer 0.
  Store(bare[1] + 4, 0u);  // no thread
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(KeInsertQueueApc), {bare[1], 0, 0}), 0u);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(KeRemoveQueueApc), {bare[1]}), 0u);
}

TEST_F(SpinLockExports, QueueApcThreadAlertsTheTargetOrFreesItsBlock) {
  log::CaptureSink sink;
  std::atomic<bool> go{false};
  u32 handle = 0;
  KernelThread* thread = StartWaiting(go, &handle);
  const u32 target = thread->GetGuestObject();
  // A bad handle and a zero routine are refused with their messages.
  Call(KIV_EXPORT_ENTRY(NtQueueApcThread), {0xF8FFFFF0, 0x82000300, 1, 2, 3});
  Call(KIV_EXPORT_ENTRY(NtQueueApcThread), {handle, 0, 1, 2, 3});
  EXPECT_EQ(sink.Count("NtQueueApcThread: Incorrect thread handle! Might cause crash"), 1u);
  EXPECT_EQ(sink.Count("NtQueueApcThread: Incorrect apc routine! Might cause crash"), 1u);

  const u32 head = target + kernel::kKThreadAPCListHeads + 8;
  // The target now takes no APCs, so its user list must stay empty. The export reports nothing
  // about it: r3 still holds the handle.
  membase()[target + kernel::kKThreadAPCQueueable] = 0;
  context().r3 = 0x4321;
  Call(KIV_EXPORT_ENTRY(NtQueueApcThread), {handle, 0x82000300, 1, 2, 3});
  EXPECT_EQ(context().r3, handle);
  EXPECT_EQ(Load(head), head);  // nothing queued
  membase()[target + kernel::kKThreadAPCQueueable] = 1;
  // The routine becomes the record's normal routine, and the three arguments become the normal
  // context and the two system arguments. The record is read before go lets the target end.
  Call(KIV_EXPORT_ENTRY(NtQueueApcThread), {handle, 0x82000300, 0x10, 0x20, 0x30});
  const u32 entry = Load(head);
  ASSERT_NE(entry, head);
  const u32 apc = entry - 8;
  EXPECT_EQ(Load(apc + 0x10), 0xF00DFF00u);
  EXPECT_EQ(Load(apc + 0x14), 0u);
  EXPECT_EQ(Load(apc + 0x18), 0x82000300u);
  EXPECT_EQ(Load(apc + 0x1C), 0x10u);
  EXPECT_EQ(Load(apc + 0x20), 0x20u);
  EXPECT_EQ(Load(apc + 0x24), 0x30u);
  go = true;
  Join(handle);
  ASSERT_TRUE(table_->CloseHandle(handle));
}

TEST_F(SpinLockExports, SListSequence) {
  const u32 header = Guest(8);
  const u32 a = Guest(8);
  const u32 b = Guest(8);
  // The header holds the first entry's address, then the depth at offset 4 and the sequence at
  // offset 6. A push returns the old first entry and adds one to both counters; a pop lowers the
  // depth and leaves the sequence alone.
  auto depth = [&] { return Load<u16>(header + 4); };
  auto sequence = [&] { return Load<u16>(header + 6); };
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(InterlockedPushEntrySList), {header, a}), 0u);
  EXPECT_EQ(depth(), 1u);
  EXPECT_EQ(sequence(), 1u);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(InterlockedPushEntrySList), {header, b}), a);
  EXPECT_EQ(Load(b), a);
  EXPECT_EQ(depth(), 2u);
  EXPECT_EQ(sequence(), 2u);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(InterlockedPopEntrySList), {header}), b);
  EXPECT_EQ(depth(), 1u);
  EXPECT_EQ(sequence(), 2u);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(InterlockedPopEntrySList), {header}), a);
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(InterlockedPopEntrySList), {header}), 0u);
  EXPECT_EQ(depth(), 0u);
  EXPECT_EQ(sequence(), 2u);
  Call(KIV_EXPORT_ENTRY(InterlockedPushEntrySList), {header, a});
  Call(KIV_EXPORT_ENTRY(InterlockedPushEntrySList), {header, b});
  EXPECT_EQ(Call(KIV_EXPORT_ENTRY(InterlockedFlushSList), {header}), b);
  // The flush clears the sequence too, which four pushes had brought to 4, and not just the
  // address and the depth.
  EXPECT_EQ(Load<u64>(header), 0u);
  // The sequence and depth wrap in 16 bits.
  Store<u64>(header, 0x00000000FFFFFFFFull);
  // Both counters start at 0xFFFF and one push takes each to 0. Neither may carry into its
  // neighbour, so only the address of a is left, in the upper half.
  Call(KIV_EXPORT_ENTRY(InterlockedPushEntrySList), {header, a});
  EXPECT_EQ(Load<u64>(header), (u64{a} << 32));
}

TEST_F(SpinLockExports, SListUnderContentionLosesNothing) {
  constexpr int kThreads = 4;
  constexpr int kEntries = 2000;
  // The second header is misaligned: it takes the fallback lock, with the same result.
  for (const u32 misalign : {0u, 4u}) {
    const u32 header = Guest(16) + misalign;
    const u32 entries = Guest(kThreads * kEntries * 8);
    std::vector<std::thread> threads;
    std::vector<std::vector<u32>> popped(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        GuestCaller call(space_, runtime_);
        for (int i = 0; i < kEntries; ++i) {
          // Each push uses an entry of its own: thread 1 at i = 3 takes index 2003. No address is
          // pushed twice, so a repeat among the popped ones means that an entry was handed out
          // twice.
          call(KIV_EXPORT_ENTRY(InterlockedPushEntrySList), {header, entries + 8u * (t * kEntries + i)});
          // One pop for every two pushes leaves entries in the list for the drain after the join.
          if (i % 2 == 1) {
            const u32 entry = static_cast<u32>(call(KIV_EXPORT_ENTRY(InterlockedPopEntrySList), {header}));
            if (entry != 0) popped[t].push_back(entry);
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    // A multiset keeps repeats, so an entry popped twice is still there for the comparison with
    // the plain set to find.
    std::multiset<u32> all;
    for (const auto& list : popped) all.insert(list.begin(), list.end());
    for (u32 entry; (entry = static_cast<u32>(Call(KIV_EXPORT_ENTRY(InterlockedPopEntrySList), {header}))) != 0;) {
      all.insert(entry);
    }
    ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kEntries));
    EXPECT_EQ(std::set<u32>(all.begin(), all.end()).size(), all.size());  // none twice
    EXPECT_EQ(Load<u16>(header + 4), 0u);
    // The sequence counts pushes only: 4 times 2000 is 8000, which fits in 16 bits without
    // wrapping.
    EXPECT_EQ(Load<u16>(header + 6), static_cast<u16>(kThreads * kEntries));
  }
}

TEST_F(SpinLockExports, MisalignedLockWordsShareTheFallbackLock) {
  // Two bytes past an aligned block, so the lock word is not aligned to its own 4 bytes.
  const u32 lock = Guest(16) + 2;
  constexpr int kThreads = 4;
  constexpr int kRounds = 500;
  const u32 counter = Guest(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Each thread needs its own PCR, because the PCR's address is what marks the lock's owner.
      GuestCaller call(space_, runtime_, Guest(kPCRSize));
      for (int i = 0; i < kRounds; ++i) {
        const u64 irql = call(KIV_EXPORT_ENTRY(KfAcquireSpinLock), {lock});
        // A plain load, add and store. Only the lock keeps two threads from losing an increment,
        // so the total must be 4 times 500.
        Store(counter, Load(counter) + 1);
        call(KIV_EXPORT_ENTRY(KfReleaseSpinLock), {lock, irql});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(Load(counter), static_cast<u32>(kThreads * kRounds));
  EXPECT_EQ(Load(lock), 0u);
}

}  // namespace
}  // namespace kiv::test
