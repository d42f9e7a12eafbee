/*
 * Checks the bookkeeping of the thread registry: TLS slots, fiber records and names, notify
 * routines, lookup by handle or ID, and the refusal of guest threads while the title terminates.
 * Work that needs a current thread runs in a body started through the fixture and is joined before
 * its results are read, so plain locals can carry them out.
 */
#include <atomic>

#include "base/platform/fiber.h"
#include "kernel/memory/base_heap.h"
#include "kernel/memory/heap_types.h"
#include "thread_fixture.h"

namespace kiv::test {
namespace {

TEST_F(ThreadTest, TLSSlotsComeFromTheProcessBitmapAndAreClearedWhenFreed) {
  const u32 process = MakeTitleProcess(0, 0x40);  // 16 slots
  // A set bit is a free slot, and slot 0 is the top bit. Taking slots 1 and 2 turns 0x7FFFFFFF
  // into 0x1FFFFFFF, and freeing slot 2 sets bit 29 again, which gives 0x3FFFFFFF.
  StoreBE<u32>(membase() + process + 0x30, 0x7FFFFFFF);  // slot 0 is taken
  std::optional<u32> first, second;
  u32 value_after_free = 1;
  log::CaptureSink sink;
  KernelThread* thread = nullptr;
  auto owned = HostThread([&]() -> s32 {
    ppc::PPCContext* context = thread->GetThreadState()->GetContext();
    first = registry_->AllocateTLS(context);
    second = registry_->AllocateTLS(context);
    thread->SetTLSValue(*second, 0xFEED);
    registry_->FreeTLS(context, *second);
    thread->GetTLSValue(*second, &value_after_free);
    // Neither a second free of the same slot nor a slot number out of range changes the bitmap;
    // both just log.
    registry_->FreeTLS(context, *second);
    registry_->FreeTLS(context, 256);
    return 0;
  });
  // The body reads this pointer through its capture, so it must be set before Start takes the
  // thread over.
  thread = owned.get();
  const u32 handle = Start(std::move(owned));
  Join(handle);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  EXPECT_EQ(value_after_free, 0xFEEDu);  // only guest threads' slots are cleared
  EXPECT_EQ(Word(process + 0x30), 0x3FFFFFFFu);  // slot 1 still taken, slot 2 free again
  EXPECT_TRUE(sink.Contains("FreeTLS: slot 2 already free"));
  EXPECT_TRUE(sink.Contains("FreeTLS: invalid TLS slot 256"));
  EXPECT_EQ(registry_->AllocateTLS(nullptr), std::nullopt);
  EXPECT_TRUE(sink.Contains("AllocateTLS: null PPCContext"));
  ppc::PPCContext foreign{};
  EXPECT_EQ(registry_->AllocateTLS(&foreign), std::nullopt);
  EXPECT_TRUE(sink.Contains("AllocateTLS: no current thread"));
  ASSERT_TRUE(table_->CloseHandle(handle));
}

TEST_F(ThreadTest, FibersAndTheirNames) {
  const char* name = registry_->GetFiberName(0x40001000, "XThread0001");
  EXPECT_STREQ(name, "Fiber 40001000 (XThread0001)");
  // Comparing two char pointers compares addresses, so this call must return the very string
  // stored by the first one.
  EXPECT_EQ(registry_->GetFiberName(0x40001000, "other"), name);  // stays the first one

  auto stack = AllocateGuestStack(&space_, 0x3000, 0, false);
  ASSERT_TRUE(stack);
  platform::Fiber* fiber = platform::Fiber::Create(0x10000, [](void*) {}, nullptr);
  ASSERT_NE(fiber, nullptr);
  const u32 block = space_.SystemHeapAlloc(0x40, 32, 1);
  // The record carries the fiber, a heap block and the guest stack. The test frees none of them
  // itself; DestroyFibers has to.
  registry_->SetFiber(0x50, {fiber, 1, block, stack->base, 0});
  registry_->SetFiber(0x60, {nullptr, 2, 0, 0, 1});  // a converted thread: owns nothing
  EXPECT_EQ(registry_->GetFiber(0x50)->serial, 1u);
  registry_->RemoveFiber(0x60);
  EXPECT_FALSE(registry_->GetFiber(0x60));
  registry_->DestroyFibers();
  EXPECT_FALSE(registry_->GetFiber(0x50));
  HeapAllocation info{};
  ASSERT_TRUE(space_.LookupHeap(stack->base)->QueryRegionInfo(stack->base, &info));
  EXPECT_EQ(info.state, 0u);  // the fiber's guest stack went with it
}

TEST_F(ThreadTest, NotifyRoutinesAreKeptOnceInOrder) {
  // The second 0x100 is dropped and the first keeps its place.
  for (u32 record : {0x100u, 0x200u, 0x100u, 0x300u}) registry_->AddThreadNotifyRoutine(record);
  EXPECT_EQ(registry_->SnapshotNotifyRoutines(), (std::vector<u32>{0x100, 0x200, 0x300}));
  registry_->RemoveThreadNotifyRoutine(0x200);
  EXPECT_EQ(registry_->SnapshotNotifyRoutines(), (std::vector<u32>{0x100, 0x300}));
}

std::atomic<int> g_notified_create{0}, g_notified_exit{0};
// A nonzero r3 marks the call at a thread's start, zero the call at its end.
void Notify(ppc::PPCContext& ctx, u8*) { (ctx.r3 ? g_notified_create : g_notified_exit).fetch_add(1); }
void Nothing(ppc::PPCContext&, u8*) {}

TEST_F(ThreadTest, GuestThreadsCallTheNotifyRoutinesAtStartAndEnd) {
  g_notified_create = 0;
  g_notified_exit = 0;
  const u32 record = space_.SystemHeapAlloc(0x10, 16, 1);
  // The registry is given the record's address; the routine to call is read from offset 8, stored
  // big-endian.
  StoreBE<u32>(membase() + record + 8, Function(0x70, &Notify));
  registry_->AddThreadNotifyRoutine(record);
  const u32 handle = Start(GuestThread(Function(0x80, &Nothing)));
  Join(handle);
  EXPECT_EQ(g_notified_create.load(), 1);
  EXPECT_EQ(g_notified_exit.load(), 1);
  // Host-body threads call none.
  const u32 host = Start(HostThread([] { return s32{0}; }));
  Join(host);
  EXPECT_EQ(g_notified_create.load(), 1);
  ASSERT_TRUE(table_->CloseHandle(handle));
  ASSERT_TRUE(table_->CloseHandle(host));
}

TEST_F(ThreadTest, FindingThreadsByHandleAndTheTitlesEnd) {
  std::atomic<bool> go{false};
  u32 handle = 0;
  StartWaiting(go, &handle);
  auto found = registry_->FindThreadByHandle(handle);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->GetHandle(), handle);
  EXPECT_FALSE(registry_->FindThreadByHandle(0xF8000FFC));
  go = true;
  Join(handle);
  ASSERT_TRUE(table_->CloseHandle(handle));
  EXPECT_TRUE(found);  // the counted reference keeps the thread
  EXPECT_FALSE(registry_->FindThreadByID(found->GetThreadID()));
  found = ThreadReference();

  // A guest thread created while the title terminates is abandoned.
  state().SetTerminating(true);
  auto refused = registry_->StartThread(GuestThread(Function(0x90, &Nothing)));
  ASSERT_FALSE(refused);
  // The status for a process that is terminating; the refused thread must not stay in the registry
  // either.
  EXPECT_EQ(refused.error().status, 0xC000010Au);
  EXPECT_TRUE(registry_->GetAllThreads().empty());
  state().SetTerminating(false);
}

}  // namespace
}  // namespace kiv::test
