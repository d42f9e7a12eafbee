#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "base/capture_sink.h"
#include "base/memory/virtual_memory.h"
#include "kernel/memory/address_space.h"
#include "support/proc_maps.h"
#include "support/scoped_memory_setting.h"

namespace kiv::kernel {
namespace {

using test::MemorySetting;
using test::PermissionsAt;
using test::ScopedMemorySetting;

class PageHeapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    space_ = std::make_unique<GuestAddressSpace>();
    ASSERT_TRUE(space_->Initialize());
  }

  HeapAllocation Info(u32 address) {
    HeapAllocation info{};
    EXPECT_TRUE(space_->LookupHeap(address)->QueryRegionInfo(address, &info));
    return info;
  }
  u8* Host(u32 address) { return space_->GetVirtualMembase() + address; }

  log::CaptureSink sink_;
  std::unique_ptr<GuestAddressSpace> space_;
};

// The edge cases of the page heaps, one after the other in one address space, each checked on the
// records, the counters and the budget.
TEST_F(PageHeapTest, EdgeCaseSequence) {
  BaseHeap* low = space_->LookupHeap(0x00000000);     // 4 KiB pages
  BaseHeap* mid = space_->LookupHeap(0x40000000);     // 64 KiB pages
  BaseHeap* image = space_->LookupHeap(0x90000000);   // 4 KiB pages, empty
  const u32 low_unreserved = low->GetUnreservedPageCount();

  // A reserve over a reserved page fails; a reserve-and-commit over it succeeds, and the page keeps
  // the region it had (only free pages join the new region).
  ASSERT_TRUE(low->AllocFixed(0x10000000, 0x4000, 0, 1, 3));
  EXPECT_EQ(low->GetUnreservedPageCount(), low_unreserved - 4);
  EXPECT_FALSE(low->AllocFixed(0x10001000, 0x1000, 0, 1, 3));
  EXPECT_TRUE(sink_.Contains("BaseHeap::AllocFixed attempting to reserve an already reserved range"));
  ASSERT_TRUE(low->AllocFixed(0x10003000, 0x2000, 0, 3, 1));
  HeapAllocation info = Info(0x10003000);
  EXPECT_EQ(info.allocation_base, 0x10000000u);  // the reserved page stays in its region
  EXPECT_EQ(info.allocation_size, 0x4000u);
  EXPECT_EQ(info.state, 3u);
  EXPECT_EQ(info.protect, 1u);
  info = Info(0x10004000);  // the free page joined the new region
  EXPECT_EQ(info.allocation_base, 0x10003000u);
  EXPECT_EQ(info.allocation_size, 0x2000u);
  EXPECT_EQ(low->GetUnreservedPageCount(), low_unreserved - 5);

  // Alignment: a page-aligned base clamps an alignment it misses; an unaligned base fails.
  sink_.Clear();
  EXPECT_TRUE(low->AllocFixed(0x00011000, 0x1000, 0x10000, 3, 3));
  EXPECT_TRUE(sink_.Contains("BaseHeap::AllocFixed clamping alignment from 00010000 to page size 00001000 for base=00011000"));
  EXPECT_FALSE(low->AllocFixed(0x00000800, 0x1000, 0x10000, 3, 3));
  EXPECT_TRUE(sink_.Contains("BaseHeap::AllocFixed invalid base alignment: base=00000800 page_size=00001000 "
                             "requested_alignment=00010000 heap=00000000-3FFFFFFF"));

  // Size 0 is one page; top-down ends below the system range; the system range starts at its base.
  u32 address = 0;
  ASSERT_TRUE(low->Alloc(0, 0, 3, 3, true, &address));
  EXPECT_EQ(address, 0x2FFFF000u);
  EXPECT_EQ(Info(address).allocation_size, 0x1000u);
  ASSERT_TRUE(low->AllocSystemHeap(0, 0, 3, 3, false, &address));
  EXPECT_EQ(address, 0x30000000u);
  ASSERT_TRUE(mid->AllocSystemHeap(0x100, 0, 3, 3, false, &address));
  EXPECT_EQ(address, 0x70000000u);

  // Charging: 64 KiB of type 7 in a 64 KiB heap is 16 units; decommit refunds; type 3 charges nothing.
  ASSERT_TRUE(mid->AllocFixed(0x50000000, 0x10000, 0, 1, 3));
  const u32 committed = mid->GetCommittedPages();
  ASSERT_TRUE(mid->AllocFixed(0x50000000, 0x10000, 0, 7, 3));
  EXPECT_EQ(space_->GetTitlePages(), 16u);
  EXPECT_EQ(mid->GetCommittedPages(), committed + 1);
  EXPECT_TRUE(mid->GetPageRecord(0x1000).Charged());
  // Committing it again charges nothing more: the page is already committed.
  ASSERT_TRUE(mid->AllocFixed(0x50000000, 0x10000, 0, 7, 3));
  EXPECT_EQ(space_->GetTitlePages(), 16u);
  ASSERT_TRUE(mid->Decommit(0x50000000, 0x10000));
  EXPECT_EQ(space_->GetTitlePages(), 0u);
  EXPECT_EQ(mid->GetCommittedPages(), committed);
  EXPECT_EQ(Info(0x50000000).state, 1u);
  ASSERT_TRUE(mid->AllocFixed(0x50000000, 0x10000, 0, 3, 3));
  EXPECT_EQ(space_->GetTitlePages(), 0u);
  EXPECT_FALSE(mid->GetPageRecord(0x1000).Charged());

  // Release needs a region start; ReleaseRange splits a region.
  ASSERT_TRUE(mid->AllocFixed(0x51000000, 0x30000, 0, 3, 3));
  sink_.Clear();
  EXPECT_FALSE(mid->Release(0x51010000));
  EXPECT_TRUE(sink_.Contains("BaseHeap::Release failed because address is not a region start"));
  const u32 before_split = mid->GetUnreservedPageCount();
  u32 released_base = 0;
  u32 released_size = 0;
  ASSERT_TRUE(mid->ReleaseRange(0x51010000, 0x10000, &released_base, &released_size));
  EXPECT_EQ(released_base, 0x51010000u);
  EXPECT_EQ(released_size, 0x10000u);
  EXPECT_EQ(mid->GetUnreservedPageCount(), before_split + 1);
  info = Info(0x51000000);
  EXPECT_EQ(info.allocation_base, 0x51000000u);
  EXPECT_EQ(info.allocation_size, 0x10000u);
  EXPECT_EQ(Info(0x51010000).state, 0u);
  info = Info(0x51020000);
  EXPECT_EQ(info.allocation_base, 0x51020000u);
  EXPECT_EQ(info.allocation_size, 0x10000u);
  u32 size = 0;
  EXPECT_TRUE(mid->Release(0x51020000, &size));
  EXPECT_EQ(size, 0x10000u);
  EXPECT_TRUE(mid->Release(0x51000000, &size));

  // Protect refuses a range over two regions and an uncommitted page.
  ASSERT_TRUE(mid->AllocFixed(0x52000000, 0x10000, 0, 3, 3));
  ASSERT_TRUE(mid->AllocFixed(0x52010000, 0x10000, 0, 3, 3));
  ASSERT_TRUE(mid->AllocFixed(0x52020000, 0x10000, 0, 1, 3));
  sink_.Clear();
  EXPECT_FALSE(mid->Protect(0x52000000, 0x20000, 1));
  EXPECT_TRUE(sink_.Contains("BaseHeap::Protect failed due to request spanning regions"));
  EXPECT_FALSE(mid->Protect(0x52020000, 0x10000, 1));
  EXPECT_TRUE(sink_.Contains("BaseHeap::Protect failed due to uncommitted page"));
  EXPECT_FALSE(mid->Protect(0x52000000, 0, 1));
  EXPECT_TRUE(sink_.Contains("BaseHeap::Protect failed due to zero size"));
  u32 old = 0;
  ASSERT_TRUE(mid->Protect(0x52000000, 0x10000, 1, &old));
  EXPECT_EQ(old, 3u);
  EXPECT_EQ(Info(0x52000000).protect, 1u);
  EXPECT_EQ(Info(0x52000000).allocation_protect, 3u);

  // A free page of an empty heap: a region reaching the heap end.
  info = Info(0x90000000);
  EXPECT_EQ(info.state, 0u);
  EXPECT_EQ(info.base_address, 0x90000000u);
  EXPECT_EQ(info.region_size, 0x10000000u);
  info = Info(0x9FFFF123);
  EXPECT_EQ(info.base_address, 0x9FFFF123u);
  EXPECT_EQ(info.region_size, 0x1000u);
  EXPECT_EQ(image->GetReservedPageCount(), 0u);
}

TEST_F(PageHeapTest, QueriesReportRunsOfEqualState) {
  BaseHeap* low = space_->LookupHeap(0);
  ASSERT_TRUE(low->AllocFixed(0x20000000, 0x8000, 0, 1, 3));
  ASSERT_TRUE(low->AllocFixed(0x20002000, 0x3000, 0, 2, 3));
  ASSERT_TRUE(low->Protect(0x20003000, 0x1000, 1));
  struct Case {
    u32 address, state, protect, region_size;
  };
  const Case cases[] = {{0x20000000, 1, 3, 0x2000}, {0x20001800, 1, 3, 0x1000}, {0x20002000, 3, 3, 0x1000},
                        {0x20003000, 3, 1, 0x1000}, {0x20004000, 3, 3, 0x1000}, {0x20005000, 1, 3, 0x3000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.address);
    const HeapAllocation info = Info(c.address);
    EXPECT_EQ(info.state, c.state);
    EXPECT_EQ(info.protect, c.protect);
    EXPECT_EQ(info.region_size, c.region_size);
    EXPECT_EQ(info.allocation_base, 0x20000000u);
    EXPECT_EQ(info.allocation_size, 0x8000u);
    u32 size = 0;
    EXPECT_TRUE(low->QuerySize(c.address, &size));
    EXPECT_EQ(size, 0x8000u);
    u32 protect = 0;
    EXPECT_TRUE(low->QueryProtect(c.address, &protect));
    EXPECT_EQ(protect, c.protect);
  }
  EXPECT_EQ(low->QueryRangeAccess(0x20002000, 0x20002FFF), memory::PageAccess::kReadWrite);
  EXPECT_EQ(low->QueryRangeAccess(0x20002000, 0x20003FFF), memory::PageAccess::kReadOnly);
  EXPECT_EQ(low->QueryRangeAccess(0x20003000, 0x20002000), memory::PageAccess::kNoAccess);
  u32 size = 1;
  EXPECT_FALSE(space_->LookupHeap(0x90000000)->QuerySize(0x8FFFFFFF, &size));
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(sink_.Contains("BaseHeap::QuerySize base page out of range"));
}

// QueryProtect reads the records without the heap mutex while another thread changes them (the
// thread sanitizer runs this suite).
TEST_F(PageHeapTest, QueryProtectRunsBesideWriters) {
  BaseHeap* low = space_->LookupHeap(0);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      u32 address = 0;
      const bool ok = low->AllocRange(0x20000000, 0x2000FFFF, 0x1000, 0, 3, 3, false, &address) &&
                      low->Protect(address, 0x1000, 1) && low->Release(address);
      EXPECT_TRUE(ok);
      if (!ok) break;
    }
    done.store(true);
  });
  while (!done.load()) {
    u32 protect = 0xFF;
    EXPECT_TRUE(low->QueryProtect(0x20000000, &protect));
    EXPECT_TRUE(protect == 0 || protect == 1 || protect == 3) << protect;
  }
  writer.join();
}

TEST_F(PageHeapTest, HostProtectionFollowsTheGuestProtect) {
  BaseHeap* mid = space_->LookupHeap(0x40000000);
  ASSERT_TRUE(mid->AllocFixed(0x60000000, 0x30000, 0, 3, 3));
  EXPECT_EQ(PermissionsAt(Host(0x60000000)), "rw-s");
  struct Step {
    u32 protect;
    const char* permissions;
    u32 old;
  };
  // 0x11 reads as read-only, 0x8|1 (write-combine) as read-write, 2 (write without read) as none.
  const Step steps[] = {{1, "r--s", 3}, {0, "---s", 1}, {3, "rw-s", 0}, {0x9, "rw-s", 3}, {0x5, "r--s", 3},
                        {2, "---s", 1},  {3, "rw-s", 0}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.protect);
    u32 old = 0xFF;
    ASSERT_TRUE(mid->Protect(0x60010000, 0x10000, s.protect, &old));
    EXPECT_EQ(old, s.old);
    EXPECT_EQ(PermissionsAt(Host(0x60010000)), s.permissions);
    EXPECT_EQ(PermissionsAt(Host(0x6001FFFF)), s.permissions);
    EXPECT_EQ(PermissionsAt(Host(0x60000000)), "rw-s");  // the neighbours keep theirs
    EXPECT_EQ(PermissionsAt(Host(0x60020000)), "rw-s");
  }
  // Memory reaching a read-only page through an alias is not affected: protection is per view.
  ASSERT_TRUE(space_->LookupHeap(0x80000000)->AllocFixed(0x81000000, 0x10000, 0, 3, 1));
  EXPECT_EQ(PermissionsAt(Host(0x81000000)), "r--s");
  EXPECT_EQ(PermissionsAt(Host(0x91000000)), "rw-s");
}

TEST_F(PageHeapTest, ProtectOnReleaseDecidesWhatReleasedMemoryAllows) {
  for (const bool protect_on_release : {false, true}) {
    SCOPED_TRACE(protect_on_release);
    ScopedMemorySetting setting(MemorySetting::kProtectOnRelease, protect_on_release);
    BaseHeap* mid = space_->LookupHeap(0x40000000);
    u32 address = 0;
    ASSERT_TRUE(mid->Alloc(0x20000, 0, 3, 3, false, &address));
    EXPECT_EQ(PermissionsAt(Host(address)), "rw-s");
    ASSERT_TRUE(mid->Release(address));
    EXPECT_EQ(PermissionsAt(Host(address)), protect_on_release ? "---s" : "rw-s");
    EXPECT_EQ(PermissionsAt(Host(address + 0x1FFFF)), protect_on_release ? "---s" : "rw-s");
    // A new commit there brings the access back.
    ASSERT_TRUE(mid->AllocFixed(address, 0x20000, 0, 3, 3));
    EXPECT_EQ(PermissionsAt(Host(address)), "rw-s");
    ASSERT_TRUE(mid->ReleaseRange(address + 0x10000, 0x10000));
    EXPECT_EQ(PermissionsAt(Host(address + 0x10000)), protect_on_release ? "---s" : "rw-s");
    EXPECT_EQ(PermissionsAt(Host(address)), "rw-s");
    ASSERT_TRUE(mid->Release(address));
  }
}

TEST_F(PageHeapTest, ScribblingFillsNewWritableMemory) {
  ScopedMemorySetting setting(MemorySetting::kScribbleHeap, true);
  BaseHeap* low = space_->LookupHeap(0);
  // A commit over pages that were already committed fills them as well.
  ASSERT_TRUE(low->AllocFixed(0x20000000, 0x2000, 0, 3, 3));
  std::memset(Host(0x20000000), 0x11, 0x2000);
  ASSERT_TRUE(low->AllocFixed(0x20000000, 0x1800, 0, 3, 3));
  EXPECT_EQ(Host(0x20000000)[0], 0xCD);
  EXPECT_EQ(Host(0x20000000)[0x1FFF], 0xCD);  // the size rounds up to whole pages
  u32 address = 0;
  ASSERT_TRUE(low->AllocRange(0x20100000, 0x201FFFFF, 0x1000, 0, 3, 3, false, &address));
  EXPECT_EQ(address, 0x20100000u);
  EXPECT_EQ(Host(address)[0xFFF], 0xCD);
  EXPECT_EQ(Host(address)[0x1000], 0x00);

  // Reserve-only requests and memory the guest cannot write are left alone; read with
  // write-combine (9) is read-write on the host but has no write bit.
  struct Case {
    u32 type, protect;
  };
  for (const Case c : {Case{1, 3}, Case{5, 3}, Case{3, 1}, Case{3, 9}}) {
    ASSERT_TRUE(low->AllocRange(0x20200000, 0x202FFFFF, 0x1000, 0, c.type, c.protect, false, &address));
    EXPECT_EQ(Host(address)[0], 0x00) << c.type << " " << c.protect;
  }
}

TEST_F(PageHeapTest, ReleaseOfZeroAndOutOfRangeAddresses) {
  ScopedMemorySetting setting(MemorySetting::kProtectZero, false);
  BaseHeap* low = space_->LookupHeap(0);
  EXPECT_FALSE(low->Release(0));
  EXPECT_TRUE(sink_.Contains("BaseHeap::Release: Attempt to free 0!"));
  EXPECT_FALSE(low->ReleaseRange(0, 0x1000));
  EXPECT_TRUE(sink_.Contains("BaseHeap::ReleaseRange: Attempt to free 0!"));
  BaseHeap* image = space_->LookupHeap(0x90000000);
  EXPECT_FALSE(image->Release(0x8FFFF000));
  EXPECT_FALSE(image->Decommit(0x8FFFF000, 0x1000));
  EXPECT_FALSE(image->AllocFixed(0x9FFFF000, 0x2000, 0, 3, 3));
  EXPECT_TRUE(sink_.Contains("BaseHeap::AllocFixed passed out of range address range"));
  u32 address = 0;
  EXPECT_FALSE(image->AllocRange(0x90001000, 0x90000000, 0x1000, 0, 3, 3, false, &address));
  EXPECT_TRUE(sink_.Contains("BaseHeap::Alloc invalid requested range"));
  EXPECT_FALSE(image->AllocRange(0x90000000, 0x90000FFF, 0x2000, 0, 3, 3, false, &address));
  EXPECT_TRUE(sink_.Contains("BaseHeap::Alloc page count too big for requested range"));
  EXPECT_EQ(image->GetReservedPageCount(), 0u);
}

}  // namespace
}  // namespace kiv::kernel
