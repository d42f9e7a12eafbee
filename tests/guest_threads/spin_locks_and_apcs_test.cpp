/*
 * Calls the spin lock and APC functions directly instead of through their guest entries, and
 * checks the lock word, the IRQL byte and the list links they leave in guest memory. The fixture
 * lays out a PCR and a KTHREAD block in one address space and makes a ThreadState on that PCR,
 * whose context goes into the calls. A last test, without the fixture, covers the logging of a
 * handle that fails to close.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/capture_sink.h"
#include "base/endian.h"
#include "base/thread_stop.h"
#include "kernel/log_categories.h"
#include "kernel/memory/address_space.h"
#include "kernel/objects/close_handle.h"
#include "kernel/objects/object_table.h"
#include "kernel/objects/thread_state.h"
#include "kernel/xboxkrnl/spin_locks_and_apcs.h"

namespace kiv::test {
namespace {
using namespace kiv::kernel;
using namespace kiv::kernel::xboxkrnl;

class SpinLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(space_.Initialize());
    pcr_ = Block(0x300);
    kthread_ = Block(0x200);
    state_.emplace(1, 0, pcr_, &space_, nullptr);
    // An empty pair of APC lists that takes APCs.
    for (u32 mode = 0; mode < 2; ++mode) {
      const u32 head = kthread_ + kKThreadAPCListHeads + 8 * mode;
      StoreBE<u32>(membase() + head, head);
      StoreBE<u32>(membase() + head + 4, head);
    }
    membase()[kthread_ + kKThreadAPCQueueable] = 1;
  }
  // A test may bind state_ to this host thread; unbinding keeps the thread from pointing at a
  // state that dies with the fixture.
  void TearDown() override { ThreadState::Bind(nullptr); }

  u8* membase() { return space_.GetVirtualMembase(); }
  u32 Block(u32 size) { return space_.SystemHeapAlloc(size, 32, 1); }
  template <typename T>
  T* At(u32 address) {
    return reinterpret_cast<T*>(membase() + address);
  }
  u8& Irql() { return membase()[pcr_ + kPCRIrql]; }
  ppc::PPCContext* context() { return state_->GetContext(); }
  // The records of one list, head first to tail, as their guest addresses.
  std::vector<u32> List(u32 mode) {
    std::vector<u32> records;
    const u32 head = kthread_ + kKThreadAPCListHeads + 8 * mode;
    u32 back = head;
    for (u32 at = LoadBE<u32>(membase() + head); at != head; at = LoadBE<u32>(membase() + at)) {
      EXPECT_EQ(LoadBE<u32>(membase() + at + 4), back);  // the back links agree
      back = at;
      // The links join records at their offset 8, so the record starts 8 bytes before the linked
      // address.
      records.push_back(at - 8);
    }
    EXPECT_EQ(LoadBE<u32>(membase() + head + 4), back);
    return records;
  }
  // The mode holds only with a normal routine; with zero, KeInitializeApc stores mode 0 whatever
  // is passed.
  u32 NewAPC(u32 normal_routine, u32 mode = 1) {
    const u32 apc = Block(sizeof(XAPC));
    KeInitializeApc(At<XAPC>(apc), kthread_, 0x82000100, 0, normal_routine, mode, 0x1234);
    return apc;
  }

  // Declared before state_, which is given a pointer to it, so that it is destroyed after it.
  GuestAddressSpace space_;
  std::optional<ThreadState> state_;
  u32 pcr_ = 0;
  u32 kthread_ = 0;
};

TEST_F(SpinLockTest, AcquireRaisesTheIRQLAndReleaseRestoresIt) {
  const u32 lock_address = Block(4);
  auto* lock = At<X_KSPINLOCK>(lock_address);
  Irql() = 1;
  EXPECT_EQ(KeKfAcquireSpinLock(space_, context(), lock, true), 1u);
  EXPECT_EQ(Irql(), 2u);
  EXPECT_EQ(LoadBE<u32>(membase() + lock_address), pcr_);
  KeKfReleaseSpinLock(space_, context(), lock, 1, true);
  EXPECT_EQ(Irql(), 1u);
  EXPECT_EQ(LoadBE<u32>(membase() + lock_address), 0u);

  // Without the raise the IRQL stays, and a previous IRQL of 2 or more is never restored.
  EXPECT_EQ(KeKfAcquireSpinLock(space_, context(), lock, false), 0u);
  // The acquire above answered 0 because it raised nothing; the IRQL itself is still 1.
  EXPECT_EQ(Irql(), 1u);
  KeKfReleaseSpinLock(space_, context(), lock, 3, true);
  EXPECT_EQ(Irql(), 1u);
}

TEST_F(SpinLockTest, AContendedAcquireWaitsForTheOwnerAndEndsOnAStop) {
  auto* lock = At<X_KSPINLOCK>(Block(4));
  lock->owner = 0x12340000;  // held by another processor
  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    ThreadState other(2, 0, Block(0x300), &space_, nullptr);
    // The state lives on this thread's stack, so it is unbound again before the lambda returns.
    ThreadState::Bind(&other);
    KeKfAcquireSpinLock(space_, other.GetContext(), lock, true);
    acquired = true;
    KeKfReleaseSpinLock(space_, other.GetContext(), lock, 0, true);
    ThreadState::Bind(nullptr);
  });
  // This doesn't wait for the waiter to start. The check holds either way, since the lock stays
  // held until the store below.
  std::this_thread::yield();
  EXPECT_FALSE(acquired.load());
  // Releases the lock on behalf of its made-up owner; the store is atomic because the waiter is
  // reading the word.
  lock->owner.atomic_store(0);
  waiter.join();
  EXPECT_TRUE(acquired.load());

  // A stop pending on the spinning thread ends the spin; queuing an APC undoes its own raise.
  lock->owner = 0x12340000;
  ThreadState::Bind(&*state_);
  state_->RequestStop();
  Irql() = 0;
  EXPECT_THROW(KeKfAcquireSpinLock(space_, context(), lock, true), ThreadStop);
  // The raise comes before the spin, and a bare acquire doesn't undo it when the stop throws.
  EXPECT_EQ(Irql(), 2u);
  Irql() = 0;
  At<X_KSPINLOCK>(kthread_ + kKThreadAPCLock)->owner = 0x12340000;
  const u32 apc = NewAPC(0x82000200);
  EXPECT_THROW(KeInsertQueueApc(space_, At<XAPC>(apc), 1, 2, 0, context()), ThreadStop);
  EXPECT_EQ(Irql(), 0u);
  // The stop struck while the lock was awaited, before the record or the list was changed.
  EXPECT_EQ(At<XAPC>(apc)->inserted, 0u);
  EXPECT_TRUE(List(1).empty());
}

TEST_F(SpinLockTest, InitializeKeepsModeAndContextOnlyWithANormalRoutine) {
  const u32 apc = Block(sizeof(XAPC));
  std::memset(membase() + apc, 0xCC, sizeof(XAPC));
  KeInitializeApc(At<XAPC>(apc), kthread_, 0x10, 0x14, 0, 1, 0x99);
  // A reference into guest memory, so the checks after the second initialization see the new
  // values.
  const XAPC& record = *At<XAPC>(apc);
  EXPECT_EQ(record.type, 18u);
  EXPECT_EQ(record.unused, 0u);
  EXPECT_EQ(record.processor_mode, 0u);
  EXPECT_EQ(record.normal_context, 0u);
  EXPECT_EQ(record.inserted, 0u);
  EXPECT_EQ(record.thread, kthread_);
  EXPECT_EQ(record.rundown_routine, 0x14u);
  EXPECT_EQ(record.flink, 0xCCCCCCCCu);  // links and arguments are not touched
  EXPECT_EQ(record.system_argument1, 0xCCCCCCCCu);
  KeInitializeApc(At<XAPC>(apc), kthread_, 0x10, 0x14, 0x18, 1, 0x99);
  EXPECT_EQ(record.processor_mode, 1u);
  EXPECT_EQ(record.normal_context, 0x99u);
}

TEST_F(SpinLockTest, RecordsWithoutANormalRoutineGoAheadOfThoseWithOne) {
  const u32 a = NewAPC(0x82000200), b = NewAPC(0), c = NewAPC(0x82000300), d = NewAPC(0);
  const u32 kernel_mode = NewAPC(0x82000400, 0);
  Irql() = 0;
  // Without a normal routine a record is a kernel-mode one.
  for (u32 apc : {kernel_mode, a, b, c, d}) {
    EXPECT_EQ(KeInsertQueueApc(space_, At<XAPC>(apc), apc, 7, 0, context()), 1u);
  }
  // b and d asked for mode 1 but have no normal routine, so they land in list 0.
  EXPECT_EQ(List(1), (std::vector<u32>{a, c}));
  // kernel_mode was queued first; b goes in front of it, then d in front of it too, and so behind
  // b.
  EXPECT_EQ(List(0), (std::vector<u32>{b, d, kernel_mode}));
  EXPECT_EQ(At<XAPC>(a)->inserted, 1u);
  EXPECT_EQ(At<XAPC>(a)->system_argument1, a);
  EXPECT_EQ(At<XAPC>(a)->system_argument2, 7u);
  EXPECT_EQ(Irql(), 0u);
  EXPECT_EQ(LoadBE<u32>(membase() + kthread_ + kKThreadAPCLock), 0u);

  // Refusals: queued already, a thread that takes no APCs, no thread, a thread outside guest memory.
  EXPECT_EQ(KeInsertQueueApc(space_, At<XAPC>(a), 0, 0, 0, context()), 0u);
  // A fresh record, so the refusals below come from its thread and not from being queued already.
  const u32 e = NewAPC(0x82000500);
  membase()[kthread_ + kKThreadAPCQueueable] = 0;
  EXPECT_EQ(KeInsertQueueApc(space_, At<XAPC>(e), 0, 0, 0, context()), 0u);
  At<XAPC>(e)->thread = 0;
  EXPECT_EQ(KeInsertQueueApc(space_, At<XAPC>(e), 0, 0, 0, context()), 0u);
  // Only 0x100 bytes are left from here to the end of the 32-bit range, less than the 0x200 set
  // aside for a KTHREAD in this fixture.
  At<XAPC>(e)->thread = 0xFFFFFF00;
  EXPECT_EQ(KeInsertQueueApc(space_, At<XAPC>(e), 0, 0, 0, context()), 0u);
  EXPECT_EQ(List(1).size(), 2u);
  EXPECT_EQ(Irql(), 0u);
}

TEST(CloseHandleNoThrow, ARefusalIsLogged) {
  GuestAddressSpace space;
  ASSERT_TRUE(space.Initialize());
  ObjectTable table(&space);
  log::CaptureSink sink;
  // The new table holds no such handle. The failure must end as a single warning that names the
  // handle in hex, with nothing thrown to the caller.
  CloseHandleNoThrow(g_system_log, table, 0xF8000100);
  ASSERT_EQ(sink.Messages().size(), 1u);
  EXPECT_EQ(sink.Messages()[0].level, log::kWarning);
  EXPECT_TRUE(sink.Messages()[0].text.starts_with("Handle F8000100 did not close, "));
}

}  // namespace
}  // namespace kiv::test
