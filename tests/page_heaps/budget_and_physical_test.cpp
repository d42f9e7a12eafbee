// The title budget, the system heap, physical allocation and the physical views.
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/capture_sink.h"
#include "base/memory/virtual_memory.h"
#include "kernel/memory/address_space.h"
#include "support/proc_maps.h"
#include "support/scoped_memory_setting.h"

namespace kiv::kernel {
namespace {

class PhysicalMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    space_ = std::make_unique<GuestAddressSpace>();
    ASSERT_TRUE(space_->Initialize());
  }
  PhysicalHeap* View(u32 base) { return static_cast<PhysicalHeap*>(space_->LookupHeap(base)); }
  HeapAllocation Info(BaseHeap* heap, u32 address) {
    HeapAllocation info{};
    EXPECT_TRUE(heap->QueryRegionInfo(address, &info));
    return info;
  }

  log::CaptureSink sink_;
  std::unique_ptr<GuestAddressSpace> space_;
};

TEST_F(PhysicalMemoryTest, BudgetCapsChargedCommits) {
  space_->SetBudget(0x1000000);
  EXPECT_EQ(space_->GetBudgetPages(), 0xFFFFFFFFu);
  space_->SetBudget(0);
  EXPECT_EQ(space_->GetBudgetPages(), 0u);
  EXPECT_TRUE(space_->ReserveBudgetPages(0xFFFF0000));  // no cap
  space_->ReleaseBudgetPages(0xFFFF0000);

  space_->SetBudget(256);
  EXPECT_EQ(space_->GetBudgetPages(), 65536u);
  BaseHeap* low = space_->LookupHeap(0);
  u32 first = 0;
  u32 second = 0;
  ASSERT_TRUE(low->Alloc(128 << 20, 0, 7, 3, false, &first));
  ASSERT_TRUE(low->Alloc(128 << 20, 0, 7, 3, false, &second));
  EXPECT_EQ(space_->GetTitlePages(), 65536u);  // exactly at the cap
  const u32 unreserved = low->GetUnreservedPageCount();
  u32 third = 0;
  EXPECT_FALSE(low->Alloc(0x1000, 0, 7, 3, false, &third));
  EXPECT_TRUE(sink_.Contains("BaseHeap::Alloc over the title memory budget"));
  EXPECT_EQ(low->GetUnreservedPageCount(), unreserved);  // nothing changed
  ASSERT_TRUE(low->AllocFixed(0x20000000, 0x1000, 0, 1, 3));
  EXPECT_FALSE(low->AllocFixed(0x20000000, 0x1000, 0, 6, 3));
  EXPECT_TRUE(sink_.Contains("BaseHeap::AllocFixed over the title memory budget"));
  EXPECT_FALSE(low->GetPageRecord(0x20000).Committed());
  // Uncharged commits still go through, and a release makes room again.
  EXPECT_TRUE(low->AllocFixed(0x20000000, 0x1000, 0, 3, 3));
  ASSERT_TRUE(low->Release(first));
  EXPECT_EQ(space_->GetTitlePages(), 32768u);
  EXPECT_TRUE(low->Alloc(0x1000, 0, 7, 3, false, &third));
  // A budget lowered below what is charged only blocks further charges.
  space_->SetBudget(1);
  EXPECT_EQ(space_->GetTitlePages(), 32769u);
  EXPECT_FALSE(space_->ReserveBudgetPages(1));
}

TEST_F(PhysicalMemoryTest, FailedHostCommitRefundsTheBudget) {
  space_->SetBudget(16);
  BaseHeap* mid = space_->LookupHeap(0x40000000);
  const u32 unreserved = mid->GetUnreservedPageCount();
  memory::FailAllocFixedForTesting(1);
  u32 address = 0;
  EXPECT_FALSE(mid->Alloc(0x20000, 0, 7, 3, false, &address));
  EXPECT_TRUE(sink_.Contains("BaseHeap::Alloc failed to alloc range from host"));
  EXPECT_EQ(space_->GetTitlePages(), 0u);
  EXPECT_EQ(mid->GetUnreservedPageCount(), unreserved);

  ASSERT_TRUE(mid->AllocFixed(0x50000000, 0x20000, 0, 1, 3));
  memory::FailAllocFixedForTesting(1);
  EXPECT_FALSE(mid->AllocFixed(0x50000000, 0x20000, 0, 7, 3));
  EXPECT_TRUE(sink_.Contains("BaseHeap::AllocFixed failed to alloc range from host"));
  EXPECT_EQ(space_->GetTitlePages(), 0u);
  EXPECT_FALSE(mid->GetPageRecord(0x1000).Committed());
  EXPECT_TRUE(mid->AllocFixed(0x50000000, 0x20000, 0, 7, 3));
  EXPECT_EQ(space_->GetTitlePages(), 32u);
}

TEST_F(PhysicalMemoryTest, ConcurrentChargesNeverPassTheBudget) {
  space_->SetBudget(4);  // 1024 units
  BaseHeap* low = space_->LookupHeap(0);
  std::atomic<u32> succeeded{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        u32 address = 0;
        if (low->Alloc(0x1000, 0, 7, 3, false, &address)) succeeded.fetch_add(1);
        EXPECT_LE(space_->GetTitlePages(), 1024u);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(succeeded.load(), 1024u);
  EXPECT_EQ(space_->GetTitlePages(), 1024u);
}

TEST_F(PhysicalMemoryTest, SystemHeap) {
  u8* const vm = space_->GetVirtualMembase();
  vm[0x30000010] = 0xEE;  // stale bytes are zeroed by the allocation
  EXPECT_EQ(space_->SystemHeapAlloc(0x100, 0, 0), 0x30000000u);
  EXPECT_EQ(vm[0x30000010], 0);
  EXPECT_EQ(space_->SystemHeapAlloc(0x100, 0, 0), 0x30001000u);
  EXPECT_EQ(space_->SystemHeapAlloc(0x2001, 0x4000, 0), 0x30004000u);
  EXPECT_EQ(space_->GetTitlePages(), 0u);  // never charged
  u32 size = 0;
  space_->SystemHeapFree(0x30001000, &size);
  EXPECT_EQ(size, 0x1000u);
  EXPECT_EQ(space_->SystemHeapAlloc(0x100, 0, 0), 0x30001000u);  // lowest fit again

  const u32 physical = space_->SystemHeapAlloc(0x100, 0, 2);
  EXPECT_GE(physical, 0xE0000000u);
  EXPECT_EQ(space_->GetPhysicalAddress(physical), 0x1FCAF000u);  // the top of what is free
  size = 0;
  space_->SystemHeapFree(physical, &size);
  EXPECT_EQ(size, 0x1000u);
  EXPECT_EQ(Info(space_->GetPhysicalHeap(), 0x1FCAF000).state, 0u);

  // Nothing to free at 0 or where no heap lives; the size is written only on success.
  size = 0xAAAA;
  space_->SystemHeapFree(0, &size);
  space_->SystemHeapFree(0x7F001000, &size);
  space_->SystemHeapFree(0xFFD01000, &size);
  EXPECT_EQ(size, 0xAAAAu);
}

TEST_F(PhysicalMemoryTest, ManySystemBlocksStayLowestFit) {
  std::vector<u32> blocks;
  for (u32 i = 0; i < 2000; ++i) blocks.push_back(space_->SystemHeapAlloc(0x20, 0, 0));
  for (u32 i = 0; i < 2000; ++i) ASSERT_EQ(blocks[i], 0x30000000u + i * 0x1000);
  for (u32 i = 100; i < 2000; i += 7) space_->SystemHeapFree(blocks[i], nullptr);
  EXPECT_EQ(space_->SystemHeapAlloc(0x20, 0, 0), blocks[100]);
  EXPECT_EQ(space_->SystemHeapAlloc(0x2000, 0, 0), 0x30000000u + 2000 * 0x1000);  // no two adjacent holes
}

TEST_F(PhysicalMemoryTest, AllocPhysicalPicksTheViewByPageSize) {
  struct Case {
    u32 page_size;
    u32 view_base;
    u32 units;
  };
  const Case cases[] = {{0x1000, 0xE0000000, 16}, {0x10000, 0xA0000000, 16}, {0x1000000, 0xC0000000, 4096}};
  u32 charged = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page_size);
    const u32 address = space_->AllocPhysical(0x10000, c.page_size, 3, 0, 0xFFFFFFFF, 0);
    ASSERT_NE(address, 0u);
    EXPECT_EQ(space_->LookupHeap(address)->GetHeapBase(), c.view_base);
    charged += c.units;
    EXPECT_EQ(space_->GetTitlePages(), charged);  // charged once, in the parent
    EXPECT_FALSE(View(c.view_base)->GetPageRecord((address - c.view_base) / View(c.view_base)->GetPageSize())
                     .Charged());
  }
  // Bounds: the result lies inside [minimum, maximum].
  const u32 bounded = space_->AllocPhysical(0x2000, 0x1000, 3, 0x2100000, 0x21FFFFF, 0);
  ASSERT_NE(bounded, 0u);
  EXPECT_EQ(space_->GetPhysicalAddress(bounded), 0x21FE000u);  // the highest fit inside the bounds
  // Bounds inside physical 0-16 MiB (the 0xC0000000 page) find nothing.
  EXPECT_EQ(space_->AllocPhysical(0x1000, 0x1000, 3, 0, 0x1FFF, 0), 0u);
}

TEST_F(PhysicalMemoryTest, FirstAllocationsComeFromTheTopOfPhysicalMemory) {
  for (const bool top_down : {true, false}) {
    GuestAddressSpace* space = space_.get();
    PhysicalHeap* view = static_cast<PhysicalHeap*>(space->LookupHeap(0xA0000000));
    u32 address = 0;
    ASSERT_TRUE(view->Alloc(0x10000, 0, 3, 3, top_down, &address));
    EXPECT_EQ(address, 0xBFCA0000u);
    EXPECT_EQ(view->GetPhysicalAddress(address), 0x1FCA0000u);
    HeapAllocation info = Info(space->GetPhysicalHeap(), 0x1FCA0000);
    EXPECT_EQ(info.state, 3u);
    EXPECT_EQ(info.allocation_size, 0x10000u);
    ASSERT_TRUE(view->Release(address));
    EXPECT_EQ(Info(space->GetPhysicalHeap(), 0x1FCA0000).state, 0u);
    EXPECT_EQ(Info(view, address).state, 0u);
  }
}

TEST_F(PhysicalMemoryTest, TheE0000000ViewStartsAtPhysical4KiB) {
  PhysicalHeap* view = View(0xE0000000);
  EXPECT_EQ(view->GetPhysicalAddress(0xE0000000), 0x1000u);
  EXPECT_EQ(view->GetViewAddress(0x1000), 0xE0000000u);
  // The view's lowest address is physical 0x1000: physical page 0 has no address in it at all, so a
  // pin there can never happen. A range reaching below the view starts at its first address.
  VirtualHeap* physical = space_->GetPhysicalHeap();
  const u32 unreserved = physical->GetUnreservedPageCount();
  u32 address = 0;
  EXPECT_FALSE(view->AllocRange(0xD0000000, 0xE0000FFF, 0x1000, 0, 3, 3, false, &address));
  EXPECT_EQ(physical->GetUnreservedPageCount(), unreserved);
  ASSERT_TRUE(view->AllocRange(0xD0000000, 0xE1000FFF, 0x1000, 0, 3, 3, false, &address));
  EXPECT_EQ(address, 0xE0FFF000u);  // physical 0x01000000, the first page past the 0xC0000000 page
  EXPECT_EQ(view->GetPhysicalAddress(address), 0x01000000u);
}

TEST_F(PhysicalMemoryTest, AllocFixedOverPartlyUsedPhysicalPagesFails) {
  VirtualHeap* physical = space_->GetPhysicalHeap();
  {
    auto lock = physical->AcquireHostPageReconcileLock();
    ASSERT_TRUE(physical->AllocFixedLocked(0x02000000, 0x800000, 0, 1, 0));  // half of a 16 MiB page
  }
  const u32 unreserved = physical->GetUnreservedPageCount();
  EXPECT_FALSE(View(0xC0000000)->AllocFixed(0xC2000000, 0x1000000, 0, 3, 3));
  EXPECT_TRUE(sink_.Contains("PhysicalHeap::AllocFixed range at C2000000 is partly in use"));
  EXPECT_EQ(physical->GetUnreservedPageCount(), unreserved);
  EXPECT_EQ(Info(physical, 0x02800000).state, 0u);
  EXPECT_EQ(Info(View(0xC0000000), 0xC2000000).state, 0u);
  // Over wholly free pages it works, and both sides hold one region of the same size.
  ASSERT_TRUE(View(0xC0000000)->AllocFixed(0xC3000000, 0x1000, 0, 7, 3));
  EXPECT_EQ(Info(physical, 0x03000000).allocation_size, 0x1000000u);
  EXPECT_EQ(Info(View(0xC0000000), 0xC3000000).allocation_size, 0x1000000u);
  EXPECT_EQ(space_->GetTitlePages(), 4096u);
}

TEST_F(PhysicalMemoryTest, ViewOperationsGoThroughTheParentFirst) {
  PhysicalHeap* view = View(0xA0000000);
  VirtualHeap* physical = space_->GetPhysicalHeap();
  u32 address = 0;
  ASSERT_TRUE(view->Alloc(0x20000, 0, 7, 3, false, &address));
  const u32 p = view->GetPhysicalAddress(address);
  EXPECT_EQ(space_->GetTitlePages(), 32u);

  u32 old = 0;
  ASSERT_TRUE(view->Protect(address, 0x10000, 1, &old));
  EXPECT_EQ(old, 3u);
  EXPECT_EQ(Info(physical, p).protect, 1u);
  EXPECT_EQ(Info(view, address).protect, 1u);
  EXPECT_EQ(test::PermissionsAt(space_->GetVirtualMembase() + address), "r--s");
  EXPECT_EQ(test::PermissionsAt(space_->GetPhysicalMembase() + p), "r--s");

  ASSERT_TRUE(view->Decommit(address, 0x20000));
  EXPECT_EQ(space_->GetTitlePages(), 0u);
  EXPECT_EQ(Info(physical, p).state, 1u);
  EXPECT_EQ(Info(view, address).state, 1u);

  // A view region whose parent region went away cannot be released, and stays.
  ASSERT_TRUE(physical->Release(p));
  EXPECT_FALSE(view->Release(address));
  EXPECT_TRUE(sink_.Contains("PhysicalHeap::Release failed due to parent heap failure"));
  EXPECT_EQ(Info(view, address).state, 1u);
  // Addresses outside the view never reach the parent.
  EXPECT_FALSE(View(0xE0000000)->Release(0xFFD01000));
}

TEST_F(PhysicalMemoryTest, ScribblingFillsBothSides) {
  test::ScopedMemorySetting setting(test::MemorySetting::kScribbleHeap, true);
  u32 address = 0;
  ASSERT_TRUE(View(0xA0000000)->Alloc(0x1000, 0, 3, 3, true, &address));
  const u32 p = View(0xA0000000)->GetPhysicalAddress(address);
  EXPECT_EQ(space_->GetVirtualMembase()[address + 0xFFFF], 0xCD);  // the view's 64 KiB page
  EXPECT_EQ(space_->GetPhysicalMembase()[p], 0xCD);
  // Without the write bit nothing is filled, on either side.
  ASSERT_TRUE(View(0xA0000000)->Alloc(0x1000, 0, 3, 9, true, &address));
  EXPECT_EQ(space_->GetVirtualMembase()[address], 0x00);
  EXPECT_EQ(space_->GetPhysicalMembase()[View(0xA0000000)->GetPhysicalAddress(address)], 0x00);
}

}  // namespace
}  // namespace kiv::kernel
