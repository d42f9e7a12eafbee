// Host-page reconciliation: a heap whose pages are smaller than a host page decides each host
// page's access from all the heap pages it covers. No heap of this system has such pages on a
// 4 KiB host, so the test builds one over a stretch of guest memory.
#include <sys/mman.h>

#include <memory>

#include <gtest/gtest.h>

#include "base/capture_sink.h"
#include "kernel/memory/address_space.h"
#include "support/proc_maps.h"
#include "support/scoped_memory_setting.h"

namespace kiv::kernel {
namespace {

using memory::PageAccess;
using test::PermissionsAt;

constexpr u32 kBase = 0x20000000;  // a stretch of the low virtual view
constexpr u32 kSize = 0x10000;
constexpr u32 kSmallPage = 0x400;  // four heap pages per host page

class HostPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    space_ = std::make_unique<GuestAddressSpace>();
    ASSERT_TRUE(space_->Initialize());
    ASSERT_EQ(space_->GetHostPageSize(), 0x1000u);
  }
  void MakeHeap(HeapType type) {
    heap_ = std::make_unique<VirtualHeap>();
    heap_->Initialize(space_.get(), space_->GetVirtualMembase(), type, kBase, kSize, kSmallPage);
  }
  u8* HostPage(u32 k) { return space_->GetVirtualMembase() + kBase + k * 0x1000; }

  log::CaptureSink sink_;
  std::unique_ptr<GuestAddressSpace> space_;
  std::unique_ptr<VirtualHeap> heap_;
};

TEST_F(HostPagesTest, AHostPageTakesTheWidestAccessOfItsCommittedPages) {
  MakeHeap(HeapType::kVirtual);
  // The reconcile lock is taken for such a heap (and is free again afterwards).
  { EXPECT_TRUE(heap_->AcquireHostPageReconcileLock().owns_lock()); }

  // Host page 0: one read-write page among four. Host page 1: read-only pages only. Host page 2:
  // committed with no access. Host page 3: reserved only.
  ASSERT_TRUE(heap_->AllocFixed(kBase + 0x400, 0x400, 0, 3, 3));
  ASSERT_TRUE(heap_->AllocFixed(kBase + 0x1000, 0x800, 0, 3, 1));
  ASSERT_TRUE(heap_->AllocFixed(kBase + 0x2000, 0x1000, 0, 3, 0));
  ASSERT_TRUE(heap_->AllocFixed(kBase + 0x3000, 0x1000, 0, 1, 3));
  struct Case {
    u32 host_page;
    PageAccess access;
    const char* permissions;
  };
  const Case cases[] = {{0, PageAccess::kReadWrite, "rw-s"},
                        {1, PageAccess::kReadOnly, "r--s"},
                        {2, PageAccess::kNoAccess, "---s"},
                        {3, PageAccess::kNoAccess, "---s"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host_page);
    EXPECT_EQ(heap_->GetHostPageAccess(c.host_page), c.access);
    EXPECT_EQ(heap_->GetHostPageGuestAccess(c.host_page), c.access);
    EXPECT_EQ(PermissionsAt(HostPage(c.host_page)), c.permissions);
  }
  EXPECT_EQ(heap_->GetHostPageAccess(kSize / 0x1000), PageAccess::kNoAccess);  // past the heap

  // Protecting the read-write page down lowers its host page; releasing it takes the access away.
  ASSERT_TRUE(heap_->Protect(kBase + 0x400, 0x400, 1));
  EXPECT_EQ(PermissionsAt(HostPage(0)), "r--s");
  ASSERT_TRUE(heap_->Release(kBase + 0x400));
  EXPECT_EQ(PermissionsAt(HostPage(0)), "---s");

  // A host page whose protection went stale is re-applied on the next fault, but only when the
  // faulting access is allowed.
  ASSERT_EQ(::mprotect(HostPage(1), 0x1000, PROT_NONE), 0);
  EXPECT_FALSE(heap_->ReapplyHostPageAccess(HostPage(1) + 0x10, /*write=*/true));
  EXPECT_TRUE(heap_->ReapplyHostPageAccess(HostPage(1) + 0x10, /*write=*/false));
  EXPECT_EQ(PermissionsAt(HostPage(1)), "r--s");
  EXPECT_FALSE(heap_->ReapplyHostPageAccess(HostPage(2), false));
}

TEST_F(HostPagesTest, UncommittedPhysicalHostPagesFollowProtectOnRelease) {
  for (const bool protect_on_release : {false, true}) {
    SCOPED_TRACE(protect_on_release);
    test::ScopedMemorySetting setting(test::MemorySetting::kProtectOnRelease, protect_on_release);
    MakeHeap(HeapType::kPhysical);
    const PageAccess expected = protect_on_release ? PageAccess::kNoAccess : PageAccess::kReadWrite;
    EXPECT_EQ(heap_->GetHostPageAccess(0), expected);
    EXPECT_EQ(heap_->GetHostPageGuestAccess(0), expected);
    // A read-only page decides its host page even then.
    ASSERT_TRUE(heap_->AllocFixed(kBase, 0x400, 0, 3, 1));
    EXPECT_EQ(heap_->GetHostPageAccess(0), PageAccess::kReadOnly);
    EXPECT_EQ(PermissionsAt(HostPage(0)), "r--s");
    ASSERT_TRUE(heap_->Release(kBase + 0x0));
    EXPECT_EQ(PermissionsAt(HostPage(0)), protect_on_release ? "---s" : "rw-s");
  }
}

}  // namespace
}  // namespace kiv::kernel
