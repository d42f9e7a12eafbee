// Guest allocator pools over a real address space: creation, statistics, reallocation, a property
// test against a shadow map of live blocks, and a title that scribbles over its pool.
#include "kernel/memory/guest_allocator.h"

#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/capture_sink.h"
#include "kernel/memory/address_space.h"

namespace kiv::kernel {
namespace {

// Creates allocator pools in a freshly initialised guest address space and checks where they land,
// what they charge, what their statistics report and how they react to misuse. The fixture owns
// the address space and the pools are locals of a test body, so a pool is destroyed before the
// space its region came from. Blocks are handed out as host pointers, which Guest turns back into
// guest addresses for comparison with the pool base and for the log texts. Captured messages and
// IsConsistent show whether a bad free or a corrupted link was noticed.
class GuestAllocatorTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(space_.Initialize()); }

  // A failed creation records a test failure and yields null instead of dereferencing the empty
  // result.
  std::unique_ptr<GuestAllocator> MakePool(u32 size = 0x400000) {
    auto pool = GuestAllocator::Create(space_, size, 0x10, false, 0x1000, 0, GuestPool::kGuestHeap);
    EXPECT_TRUE(pool);
    return pool ? std::move(*pool) : nullptr;
  }
  u32 Guest(const void* p) { return space_.HostToGuestVirtual(p); }

  GuestAddressSpace space_;
};

TEST_F(GuestAllocatorTest, ShimPoolsComeFromTheTopOfTheLowHeapUncharged) {
  BaseHeap* low = space_.LookupHeap(0);
  const u32 unreserved = low->GetUnreservedPageCount();
  const u32 charged = space_.GetTitlePages();
  auto pool = MakePool();
  ASSERT_TRUE(pool);
  // The pool takes the highest addresses: 0x30000000 - 0x400000 = 0x2FC00000. The four Contains
  // checks below probe both sides of each end.
  EXPECT_EQ(pool->GetBase(), 0x30000000u - 0x400000u);
  EXPECT_EQ(pool->GetSize(), 0x400000u);
  // 0x400000 bytes are 0x400 pages of 4 KiB. They leave the heap's unreserved count, while the
  // title's page count stays put because the pool is made without kAllocCharge.
  EXPECT_EQ(low->GetUnreservedPageCount(), unreserved - 0x400);
  EXPECT_EQ(space_.GetTitlePages(), charged);
  EXPECT_TRUE(pool->Contains(0x2FC00000));
  EXPECT_TRUE(pool->Contains(0x2FFFFFFF));
  EXPECT_FALSE(pool->Contains(0x30000000));
  EXPECT_FALSE(pool->Contains(0x2FBFFFFF));

  const auto stats = pool->GetStats();
  // The control structure lives inside the region, so it and the fixed pool overhead come off the
  // usable capacity.
  EXPECT_EQ(stats.capacity, 0x400000u - memory::tlsf::kControlSize - memory::tlsf::kPoolOverhead);
  EXPECT_EQ(stats.allocated, 0u);
  EXPECT_STREQ(GetPoolPlotName(pool->GetKind()), "Guest heap in use");
  EXPECT_TRUE(pool->IsConsistent());

  // The first block follows the control structure in guest memory.
  void* block = pool->Allocate(100);
  EXPECT_EQ(Guest(block), pool->GetBase() + memory::tlsf::kControlSize + 8);

  pool.reset();  // releases the region, live block and all
  EXPECT_EQ(low->GetUnreservedPageCount(), unreserved);
}

TEST_F(GuestAllocatorTest, ChargedAndPhysicalPoolsFollowTheirTypeBits) {
  const u32 charged = space_.GetTitlePages();
  auto pool = GuestAllocator::Create(space_, 0x10000, 0x10000, true, 0x10000, kAllocCharge, GuestPool::kTitle);
  ASSERT_TRUE(pool);
  EXPECT_GE((*pool)->GetBase(), 0xA0000000u);
  // The charge counts 4 KiB pages: 0x10000 bytes make 16, and destroying the pool has to give back
  // exactly those.
  EXPECT_EQ(space_.GetTitlePages(), charged + 16);
  EXPECT_STREQ(GetPoolPlotName(GuestPool::kGuestWorkspace), "Guest workspace in use");
  EXPECT_STREQ(GetPoolPlotName(GuestPool::kTitle), "Title");
  pool->reset();
  EXPECT_EQ(space_.GetTitlePages(), charged);
}

TEST_F(GuestAllocatorTest, CreateFailsWithNoMemoryAndKeepsNoRegion) {
  BaseHeap* low = space_.LookupHeap(0);
  const u32 unreserved = low->GetUnreservedPageCount();
  struct Case {
    u32 size;
  } cases[] = {{0x19AF}, {0}, {0x7FFFFFFF}};
  // The unreserved count is compared after each refusal, so no failed creation may keep its
  // region. 0x19AF is only 9 bytes short of the 0x19B8 that succeeds below.
  for (const Case& c : cases) {
    auto pool = GuestAllocator::Create(space_, c.size, 0x10, false, 0x1000, 0, GuestPool::kGuestHeap);
    ASSERT_FALSE(pool) << c.size;
    EXPECT_EQ(pool.error().status, 0xC0000017u);
    EXPECT_EQ(low->GetUnreservedPageCount(), unreserved);
  }
  // The smallest pool that fits.
  EXPECT_TRUE(GuestAllocator::Create(space_, 0x19B8, 0x10, false, 0x1000, 0, GuestPool::kGuestHeap));
}

TEST_F(GuestAllocatorTest, StatisticsAndReallocation) {
  auto pool = MakePool();
  void* a = pool->Allocate(40);
  ASSERT_NE(a, nullptr);
  // A block can be larger than the request, and the statistics add up block sizes, so the expected
  // value is read from the pool.
  const u64 a_size = pool->GetPool()->BlockSize(a);
  EXPECT_EQ(pool->GetStats().allocated, a_size);
  std::memset(a, 0x5C, 40);

  // Smaller: the same block, and only the largest request may change.
  const auto before = pool->GetStats();
  EXPECT_EQ(pool->Reallocate(a, 8), a);
  auto after = pool->GetStats();
  EXPECT_EQ(after.allocated, before.allocated);
  EXPECT_EQ(after.peak_allocated, before.peak_allocated);
  EXPECT_EQ(after.largest_request, 40u);

  // Larger: the contents move.
  void* b = pool->Reallocate(a, 1000);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(b, a);
  EXPECT_EQ(static_cast<u8*>(b)[39], 0x5C);
  after = pool->GetStats();
  // Only b's block is counted, which shows that the move also released a.
  EXPECT_EQ(after.allocated, pool->GetPool()->BlockSize(b));
  EXPECT_EQ(after.largest_request, 1000u);

  // A request the pool cannot serve fails, counts, and leaves the old block as it was.
  EXPECT_EQ(pool->Reallocate(b, 0x500000), nullptr);
  EXPECT_EQ(pool->Allocate(0x500000), nullptr);
  after = pool->GetStats();
  EXPECT_EQ(after.failed_requests, 2u);
  EXPECT_EQ(after.largest_request, 0x500000u);
  EXPECT_EQ(static_cast<u8*>(b)[0], 0x5C);

  // With a null block Reallocate acts as an allocation. The result stays live, so the consistency
  // check below runs with it in place.
  EXPECT_EQ(pool->Reallocate(nullptr, 16) != nullptr, true);
  pool->Free(b);
  pool->Free(nullptr);
  EXPECT_TRUE(pool->IsConsistent());
}

// Random allocate / reallocate / free against a shadow map of live blocks.
TEST_F(GuestAllocatorTest, PropertyTestAgainstAShadowMap) {
  auto pool = MakePool(0x100000);
  struct Live {
    u32 size;      // requested
    u64 block;     // TLSF block size
    // Written over the block's whole recorded size, so an overwrite or a lost copy shows up as a
    // different byte.
    u8 fill;
  };
  std::map<uintptr_t, Live> shadow;
  std::mt19937 rng(2024);
  u64 peak = 0;
  u64 largest = 0;
  u64 failures = 0;
  const auto region_begin = reinterpret_cast<uintptr_t>(space_.GetVirtualMembase() + pool->GetBase());
  const uintptr_t region_end = region_begin + pool->GetSize();

  // Call this only while the block is absent from the shadow. upper_bound skips an entry at the
  // same address, which would then pass for the previous block and be reported as an overlap.
  auto check_block = [&](void* p, u32 size) {
    const auto address = reinterpret_cast<uintptr_t>(p);
    ASSERT_EQ(address % 16, 0u);
    ASSERT_GE(address, region_begin + memory::tlsf::kControlSize);
    ASSERT_LE(address + size, region_end);
    // No overlap with the neighbours in the shadow.
    auto next = shadow.upper_bound(address);
    if (next != shadow.end()) {
      ASSERT_LE(address + size, next->first);
    }
    if (next != shadow.begin()) {
      auto previous = std::prev(next);
      ASSERT_LE(previous->first + previous->second.size, address);
    }
  };

  for (int step = 0; step < 4000; ++step) {
    const int op = static_cast<int>(rng() % 10);
    if (op < 5 || shadow.empty()) {
      // About one request in eight is drawn from sizes up to 0x20000, an eighth of the pool, so
      // that some allocations fail.
      const u32 size = 1 + rng() % (rng() % 8 ? 512 : 0x20000);
      // Raised before the call, because the pool counts refused requests in its largest request as
      // well.
      largest = std::max<u64>(largest, size);
      void* p = pool->Allocate(size);
      if (!p) {
        ++failures;
      } else {
        check_block(p, size);
        const u8 fill = static_cast<u8>(rng());
        std::memset(p, fill, size);
        shadow[reinterpret_cast<uintptr_t>(p)] = {size, pool->GetPool()->BlockSize(p), fill};
      }
    } else if (op < 7) {
      auto it = std::next(shadow.begin(), static_cast<long>(rng() % shadow.size()));
      const u32 size = 1 + rng() % 2048;
      largest = std::max<u64>(largest, size);
      Live old = it->second;
      void* p = pool->Reallocate(reinterpret_cast<void*>(it->first), size);
      if (!p) {
        ++failures;
      } else {
        // The old contents (up to what both hold) are there.
        const u32 kept = std::min(old.size, size);
        for (u32 i = 0; i < kept; i += 97) ASSERT_EQ(static_cast<u8*>(p)[i], old.fill);
        shadow.erase(it);
        // A shrink leaves the block in place with its old extent, so 500 bytes reduced to 100 stay
        // recorded as 500. For a growing block the maximum is simply the new size.
        check_block(p, std::max(size, old.size));
        std::memset(p, old.fill, std::max(size, old.size));
        shadow[reinterpret_cast<uintptr_t>(p)] = {std::max(size, old.size), pool->GetPool()->BlockSize(p), old.fill};
      }
    } else {
      auto it = std::next(shadow.begin(), static_cast<long>(rng() % shadow.size()));
      for (u32 i = 0; i < it->second.size; i += 131) ASSERT_EQ(reinterpret_cast<u8*>(it->first)[i], it->second.fill);
      pool->Free(reinterpret_cast<void*>(it->first));
      shadow.erase(it);
    }
    u64 allocated = 0;
    for (const auto& [address, live] : shadow) allocated += live.block;
    peak = std::max(peak, allocated);
    const auto stats = pool->GetStats();
    ASSERT_EQ(stats.allocated, allocated) << "step " << step;
    ASSERT_EQ(stats.largest_request, largest);
    ASSERT_EQ(stats.failed_requests, failures);
    // The shadow is summed only between steps. A higher peak inside a step, such as old and new
    // block both live during a move, is missed here, hence no equality.
    ASSERT_GE(stats.peak_allocated, peak);
    ASSERT_TRUE(pool->IsConsistent()) << "step " << step;
  }
  EXPECT_GT(failures, 0u);  // the pool did fill up now and then
}

TEST_F(GuestAllocatorTest, ATitleThatCorruptsAFreeBlockIsDetectedNotFollowed) {
  log::CaptureSink sink;
  auto pool = MakePool();
  void* a = pool->Allocate(64);
  void* b = pool->Allocate(64);
  // This block stays live so that a and b, once freed, merge with each other but not with the
  // large free block behind them. The merged block starts at a, and its next-free link is the
  // first word of a's user area.
  ASSERT_NE(pool->Allocate(64), nullptr);
  pool->Free(a);
  pool->Free(b);
  // The title writes a host address into the free block's next-free link.
  const u64 host_pointer = reinterpret_cast<uintptr_t>(&sink);
  std::memcpy(a, &host_pointer, sizeof(host_pointer));
  EXPECT_FALSE(pool->IsConsistent());
  EXPECT_EQ(pool->Allocate(64), nullptr);
  EXPECT_EQ(pool->Allocate(16), nullptr);
  EXPECT_EQ(pool->GetStats().failed_requests, 2u);
  // Two requests were refused but the message appears once: corruption is reported when found, and
  // later requests just fail.
  EXPECT_EQ(sink.Count(fmt::format("GuestAllocator pool at {:08X} is corrupted (allocate); it serves no more blocks",
                                   pool->GetBase())),
            1u);
}

TEST_F(GuestAllocatorTest, FreeOfAPointerThatIsNoLiveBlockIsLoggedAndIgnored) {
  log::CaptureSink sink;
  auto pool = MakePool();
  void* a = pool->Allocate(64);
  const auto before = pool->GetStats();
  // Sixteen bytes into a live 64-byte block is well aligned but no block start, so a itself has to
  // stay allocated.
  pool->Free(static_cast<u8*>(a) + 16);
  EXPECT_EQ(pool->GetStats().allocated, before.allocated);
  EXPECT_TRUE(pool->IsConsistent());
  EXPECT_EQ(sink.Count(fmt::format("GuestAllocator free of {:08X} is no live block of the pool at {:08X}, ignored",
                                   Guest(a) + 16, pool->GetBase())),
            1u);
}

TEST_F(GuestAllocatorTest, ThreadsShareOnePool) {
  auto pool = MakePool();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pool, t] {
      std::mt19937 rng(t);
      void* live[32] = {};
      for (int i = 0; i < 4000; ++i) {
        void*& slot = live[rng() % 32];
        // An empty slot holds null, which Free accepts. At most 4 * 32 blocks of about 1 KiB are
        // live at once, far below the 4 MiB pool.
        pool->Free(slot);
        slot = pool->Allocate(16 + rng() % 1024);
        if (slot) std::memset(slot, t, 16);
      }
      for (void* p : live) pool->Free(p);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(pool->GetStats().allocated, 0u);
  EXPECT_TRUE(pool->IsConsistent());
}

}  // namespace
}  // namespace kiv::kernel
