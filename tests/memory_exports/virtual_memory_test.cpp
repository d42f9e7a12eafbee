// NtAllocateVirtualMemory, NtFreeVirtualMemory, NtQueryVirtualMemory and NtProtectVirtualMemory:
// the argument checks as a table, a region's life, the covered range of an unaligned base and the
// page-by-page zeroing of a commit over pages of mixed state.
#include <cstring>

#include "memory_export_fixture.h"

// Pins down single behaviours of the four virtual-memory exports with fixed addresses and
// hand-computed results. The fixture's helpers write base and size into scratch words, make the
// call and return the status; base_out and size_out then read the same words, which hold either
// the rounded range or the untouched input. Heap state is checked apart from that through Region,
// GuestProtect and the page bytes. NT protects go in (2 read-only, 4 read-write), while
// GuestProtect answers in guest bits (1 and 3). Region states are 0 free, 1 reserved and 3
// committed.
KIV_DECLARE_IMP(NtAllocateVirtualMemory);
KIV_DECLARE_IMP(NtFreeVirtualMemory);
KIV_DECLARE_IMP(NtQueryVirtualMemory);
KIV_DECLARE_IMP(NtProtectVirtualMemory);

namespace kiv::test {
namespace {

constexpr u32 kInvalidParameter = 0xC000000D;
constexpr u32 kInvalidPageProtection = 0xC0000045;
constexpr u32 kNotAllocated = 0xC00000A0;
constexpr u32 kAccessViolation = 0xC0000005;

constexpr u32 kCommit = 0x1000;
constexpr u32 kReserve = 0x2000;
constexpr u32 kDecommit = 0x4000;
constexpr u32 kRelease = 0x8000;

// The helpers share words 0 to 2 of the scratch block, so each call overwrites the results of the
// one before. Read base_out, size_out or the old protect before the next helper call.
class VirtualMemoryTest : public MemoryExportTest {
 protected:
  // Allocates with the words set to base and size; returns the status.
  u32 Allocate(u32 base, u32 size, u32 type, u32 protect, u32 region = 0) {
    Store(word(0), base);
    Store(word(1), size);
    return Call(KIV_IMP(NtAllocateVirtualMemory), {word(0), word(1), type, protect, region});
  }
  u32 Free(u32 base, u32 size, u32 type) {
    Store(word(0), base);
    Store(word(1), size);
    return Call(KIV_IMP(NtFreeVirtualMemory), {word(0), word(1), type, 0});
  }
  u32 Protect(u32 base, u32 size, u32 protect) {
    Store(word(0), base);
    Store(word(1), size);
    // The filler makes a missing write of the old protect visible, since it is not a value the
    // tests expect.
    Store(word(2), 0xDEADBEEF);
    return Call(KIV_IMP(NtProtectVirtualMemory), {word(0), word(1), protect, word(2), 0});
  }
  // Meaningful only after one of the helpers above or a direct call on the same words.
  u32 base_out() const { return Load(word(0)); }
  u32 size_out() const { return Load(word(1)); }
};

// One row of arguments with the status it must produce. Apart from the argument under test, a row
// is meant to be valid, so that the status can be traced to a single cause.
struct AllocateCase {
  const char* what;
  u32 base;
  u32 size;
  u32 type;
  u32 protect;
  u32 region;
  u32 status;
};

TEST_F(VirtualMemoryTest, AllocateRefusesBadArguments) {
  Run([&] {
    // Types and protects fail with different codes, and the bases fail as invalid parameters even
    // though two of them lie in real heaps: only the virtual heaps may be allocated from here.
    const AllocateCase cases[] = {
        {"region above 2", 0, 0x1000, kReserve, 4, 3, kInvalidParameter},
        {"size word 0", 0, 0, kReserve, 4, 0, kInvalidParameter},
        {"type bit outside the known ones", 0, 0x1000, kReserve | 0x4000, 4, 0, kInvalidParameter},
        {"type without reserve, commit or reset", 0, 0x1000, 0x100000, 4, 0, kInvalidParameter},
        {"reset with commit", 0, 0x1000, 0x81000, 4, 0, kInvalidParameter},
        {"reset with top-down", 0, 0x1000, 0x180000, 4, 0, kInvalidParameter},
        {"read-only and read-write", 0, 0x1000, kReserve, 0x6, 0, kInvalidPageProtection},
        {"no access with no-cache", 0, 0x1000, kReserve, 0x201, 0, kInvalidPageProtection},
        {"no access with guard", 0, 0x1000, kReserve, 0x101, 0, kInvalidPageProtection},
        {"no access bit", 0, 0x1000, kReserve, 0x200, 0, kInvalidPageProtection},
        {"protect bit outside 0x3167", 0, 0x1000, kReserve, 0x84, 0, kInvalidPageProtection},
        {"base in an image heap", 0x82000000, 0x1000, kReserve, 4, 0, kInvalidParameter},
        {"base in a physical view", 0xA0000000, 0x1000, kReserve, 4, 0, kInvalidParameter},
        {"base in no heap", 0x7F800000, 0x1000, kReserve, 4, 0, kInvalidParameter},
    };
    for (const AllocateCase& c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(Allocate(c.base, c.size, c.type, c.protect, c.region), c.status);
      // A refusal must come before any write-back, so both words still hold the raw input.
      EXPECT_EQ(base_out(), c.base);
      EXPECT_EQ(size_out(), c.size);
    }
    // Null pointers, and a word the guest cannot write.
    EXPECT_EQ(Call(KIV_IMP(NtAllocateVirtualMemory), {0, word(1), kReserve, 4, 0}), kInvalidParameter);
    EXPECT_EQ(Call(KIV_IMP(NtAllocateVirtualMemory), {word(0), 0, kReserve, 4, 0}), kInvalidParameter);
    // The pointer is not null but lies in no heap, so the failure is an access violation instead
    // of an invalid parameter.
    EXPECT_EQ(Call(KIV_IMP(NtAllocateVirtualMemory), {0x7F800000, word(1), kReserve, 4, 0}), kAccessViolation);
  });
}

TEST_F(VirtualMemoryTest, CommitWithoutBaseTakesZeroedChargedPagesBottomUp) {
  Run([&] {
    const u32 pages_before = space().GetTitlePages();
    ASSERT_EQ(Allocate(0, 0x1234, kReserve | kCommit, 4), 0u);
    const u32 address = base_out();
    // Without a base the size is rounded to 64 KiB, not to the heap's 4 KiB page: 0x1234 becomes
    // 0x10000.
    EXPECT_EQ(size_out(), 0x10000u);
    EXPECT_LT(address, 0x40000000u);
    EXPECT_EQ(address % 0x10000, 0u);
    EXPECT_TRUE(AllZero(address, 0x10000));
    EXPECT_EQ(GuestProtect(address), 3u);
    // The title is charged in 4 KiB pages, and 0x10000 / 0x1000 is 16.
    EXPECT_EQ(space().GetTitlePages(), pages_before + 16);
    // Bottom-up: the next one lies above it.
    ASSERT_EQ(Allocate(0, 0x1000, kReserve | kCommit, 4), 0u);
    EXPECT_GT(base_out(), address);
  });
}

TEST_F(VirtualMemoryTest, LargePagesTopDownTakeTheHighestFreeBlockBelowTheSystemRange) {
  Run([&] {
    // The type joins large pages (0x20000000), top-down (0x100000), reserve and commit. The
    // expected block ends at 0x6FFF0000 + 0x10000 = 0x70000000, directly under the system range.
    ASSERT_EQ(Allocate(0, 0x1234, 0x20103000, 4), 0u);
    EXPECT_EQ(base_out(), 0x6FFF0000u);
    EXPECT_EQ(size_out(), 0x10000u);
    EXPECT_EQ(space().LookupHeap(base_out())->GetHeapBase(), 0x40000000u);
  });
}

TEST_F(VirtualMemoryTest, NegativeSizeWordCountsAsItsNegation) {
  Run([&] {
    // 0xFFFFF000 has bit 31 set, so it is negated: 0 - 0xFFFFF000 is 0x1000 in 32 bits.
    ASSERT_EQ(Allocate(0x10000000, 0xFFFFF000, kReserve, 4), 0u);
    EXPECT_EQ(base_out(), 0x10000000u);
    EXPECT_EQ(size_out(), 0x1000u);
    EXPECT_EQ(Region(0x10000000).allocation_size, 0x1000u);
  });
}

TEST_F(VirtualMemoryTest, ResetRoundsAndAllocatesNothing) {
  Run([&] {
    // The range ends at 0x10001800, which rounds up to 0x10002000, while the base rounds down to
    // 0x10000000: two pages are reported, yet the region stays free.
    ASSERT_EQ(Allocate(0x10000800, 0x1000, 0x80000, 4), 0u);
    EXPECT_EQ(base_out(), 0x10000000u);
    EXPECT_EQ(size_out(), 0x2000u);
    EXPECT_EQ(Region(0x10000000).state, 0u);
  });
}

TEST_F(VirtualMemoryTest, ReadOnlyCommitGivesZeroedReadOnlyPages) {
  Run([&] {
    ASSERT_EQ(Allocate(0x20000000, 0x3000, kReserve, 4), 0u);
    std::memset(Host(0x20000000), 0, 0x3000);
    // The pages must be zero although the caller asks for read-only, so the export cannot leave
    // the clearing to a later write by the guest.
    ASSERT_EQ(Allocate(0x20000000, 0x3000, kCommit, 2), 0u);
    EXPECT_EQ(GuestProtect(0x20000000), 1u);
    EXPECT_EQ(GuestProtect(0x20002000), 1u);
    EXPECT_TRUE(AllZero(0x20000000, 0x3000));
  });
}

// Each fresh run is made writable on its own for the zeroing: one protect over two regions would
// be refused and leave the pages read-only under the zeroing.
TEST_F(VirtualMemoryTest, ReadOnlyCommitOverTwoRegions) {
  Run([&] {
    ASSERT_EQ(Allocate(0x20000000, 0x2000, kReserve, 4), 0u);
    ASSERT_EQ(Allocate(0x20002000, 0x2000, kReserve, 4), 0u);
    ASSERT_EQ(Allocate(0x20000000, 0x4000, kCommit, 2), 0u);
    // The commit spans both reservations but does not merge them; the first still reports its own
    // 0x2000 bytes.
    EXPECT_EQ(Region(0x20000000).allocation_size, 0x2000u);
    EXPECT_EQ(GuestProtect(0x20000000), 1u);
    EXPECT_EQ(GuestProtect(0x20003000), 1u);
    EXPECT_TRUE(AllZero(0x20000000, 0x4000));
  });
}

// A base inside a page covers every page up to the last byte asked for.
TEST_F(VirtualMemoryTest, UnalignedBaseCoversTheWholeRange) {
  Run([&] {
    // 0x10001800 + 0x1000 ends at 0x10002800, so the pages at 0x10001000 and 0x10002000 are both
    // needed. Rounding the size alone would give one page and miss the tail.
    ASSERT_EQ(Allocate(0x10001800, 0x1000, kReserve | kCommit, 4), 0u);
    EXPECT_EQ(base_out(), 0x10001000u);
    EXPECT_EQ(size_out(), 0x2000u);
    EXPECT_EQ(Region(0x10002000).state, 3u);
    Host(0x10002FFF)[0] = 1;  // writable: no fault

    ASSERT_EQ(Protect(0x10001800, 0x1000, 2), 0u);
    EXPECT_EQ(base_out(), 0x10001000u);
    EXPECT_EQ(size_out(), 0x2000u);
    // The old protect comes back as the NT value 4, not as the guest's 3.
    EXPECT_EQ(Load(word(2)), 4u);
    EXPECT_EQ(GuestProtect(0x10002000), 1u);
  });
}

// Pages committed before the call keep their bytes; the others come back zeroed.
TEST_F(VirtualMemoryTest, CommitZeroesOnlyThePagesThatWereNotCommitted) {
  Run([&] {
    constexpr u32 kBase = 0x28000000;
    ASSERT_EQ(Allocate(kBase, 0x4000, kReserve, 4), 0u);
    // Page 0 free of commits, page 1 committed, page 2 committed then decommitted, page 3 never.
    ASSERT_EQ(Allocate(kBase + 0x1000, 0x2000, kCommit, 4), 0u);
    // Fills pages 1 and 2 alike, so after the decommit below only the commit's own clearing can
    // tell them apart.
    std::memset(Host(kBase + 0x1000), 0x5A, 0x2000);
    ASSERT_EQ(Free(kBase + 0x2000, 0x1000, kDecommit), 0u);
    // Runs over all four pages at once, so the export has to decide page by page: 0, 2 and 3 are
    // cleared, and page 1 keeps 0x5A.
    ASSERT_EQ(Allocate(kBase, 0x4000, kCommit, 4), 0u);
    EXPECT_TRUE(AllZero(kBase, 0x1000));
    EXPECT_EQ(Host(kBase + 0x1000)[0], 0x5A);
    EXPECT_EQ(Host(kBase + 0x1FFF)[0], 0x5A);
    EXPECT_TRUE(AllZero(kBase + 0x2000, 0x2000));
  });
}

// The decommit leaves the bytes in place and 0x800000 tells the next commit not to clear them.
// Without that bit the same commit would return zeros, as the test before this one shows for its
// page 2.
TEST_F(VirtualMemoryTest, NoZeroCommitKeepsTheBytes) {
  Run([&] {
    constexpr u32 kBase = 0x28000000;
    ASSERT_EQ(Allocate(kBase, 0x1000, kReserve | kCommit, 4), 0u);
    std::memset(Host(kBase), 0x77, 0x1000);
    ASSERT_EQ(Free(kBase, 0x1000, kDecommit), 0u);
    ASSERT_EQ(Allocate(kBase, 0x1000, kCommit | 0x800000, 4), 0u);
    EXPECT_EQ(Host(kBase)[0x800], 0x77);
  });
}

TEST_F(VirtualMemoryTest, FreeChecksAndWritesBack) {
  Run([&] {
    // Base 0 and an address in no heap count as not allocated, while an image heap address is an
    // invalid parameter. The type must be exactly one of release and decommit: both together or
    // neither is refused.
    EXPECT_EQ(Free(0, 0, kRelease), kNotAllocated);
    EXPECT_EQ(Free(0x7F800000, 0, kRelease), kNotAllocated);
    EXPECT_EQ(Free(0x82000000, 0, kRelease), kInvalidParameter);
    EXPECT_EQ(Free(0x10000000, 0, kRelease | kDecommit), kInvalidParameter);
    EXPECT_EQ(Free(0x10000000, 0, 0), kInvalidParameter);
    EXPECT_EQ(Call(KIV_IMP(NtFreeVirtualMemory), {word(0), word(1), kRelease, 3}), kInvalidParameter);
    EXPECT_EQ(Call(KIV_IMP(NtFreeVirtualMemory), {0, word(1), kRelease, 0}), kInvalidParameter);
    // The arguments are valid here, so the failure comes from the heap, which finds no region to
    // release, and carries a different status.
    EXPECT_EQ(Free(0x10000000, 0, kRelease), 0xC0000001u);  // nothing there

    ASSERT_EQ(Allocate(0x10000000, 0x6000, kReserve | kCommit, 4), 0u);
    // A decommit of size 0 changes nothing.
    ASSERT_EQ(Free(0x10000000, 0, kDecommit), 0u);
    // Unlike a release, where size 0 stands for the whole region, a decommit leaves the size word
    // at 0 and the pages committed.
    EXPECT_EQ(size_out(), 0u);
    EXPECT_EQ(Region(0x10000000).state, 3u);
    // Decommit rounds out to whole pages.
    ASSERT_EQ(Free(0x10000800, 0x1000, kDecommit), 0u);
    EXPECT_EQ(base_out(), 0x10000000u);
    EXPECT_EQ(size_out(), 0x2000u);
    // Decommitted pages fall back to reserved, not free, and remain part of the region.
    EXPECT_EQ(Region(0x10001000).state, 1u);
    // A partial release leaves the rest allocated.
    ASSERT_EQ(Free(0x10004000, 0x2000, kRelease), 0u);
    EXPECT_EQ(base_out(), 0x10004000u);
    EXPECT_EQ(size_out(), 0x2000u);
    EXPECT_EQ(Region(0x10004000).state, 0u);
    // Size 0 releases the whole region and tells its size.
    ASSERT_EQ(Free(0x10000000, 0, kRelease), 0u);
    EXPECT_EQ(base_out(), 0x10000000u);
    // The region began with 0x6000 bytes and lost 0x2000 to the partial release. The two
    // decommitted pages still count, which leaves 0x4000.
    EXPECT_EQ(size_out(), 0x4000u);
    EXPECT_EQ(Region(0x10000000).state, 0u);
  });
}

TEST_F(VirtualMemoryTest, QueryDescribesFreeReservedAndCommittedPages) {
  Run([&] {
    const u32 record = word(8);
    struct Expected {
      u32 address, allocation_base, allocation_protect, region_size, state, protect;
    };
    ASSERT_EQ(Allocate(0x10000000, 0x4000, kReserve, 4), 0u);
    ASSERT_EQ(Allocate(0x10001000, 0x1000, kCommit, 2), 0u);
    // A run ends where state or protect changes, so committing the second page splits the
    // four-page region into runs of 1, 1 and 2 pages, all with the same allocation base. The
    // second address is unaligned: it is reported as given, but its size counts from the page
    // start. The last row is free memory, with base 0 and protect 1.
    const Expected rows[] = {
        {0x10000000, 0x10000000, 4, 0x1000, 0x2000, 4},
        {0x10001234, 0x10000000, 2, 0x1000, 0x1000, 2},  // the commit sets its pages' allocation protect
        {0x10002000, 0x10000000, 4, 0x2000, 0x2000, 4},
        {0x10004000, 0, 1, 0, 0x10000, 1},
    };
    for (const Expected& row : rows) {
      SCOPED_TRACE(row.address);
      ASSERT_EQ(Call(KIV_IMP(NtQueryVirtualMemory), {row.address, record, 0}), 0u);
      EXPECT_EQ(Load(record + 0x00), row.address);
      EXPECT_EQ(Load(record + 0x04), row.allocation_base);
      EXPECT_EQ(Load(record + 0x08), row.allocation_protect);
      // A region size of 0 in the table means the length is not checked; for free memory it
      // depends on how far the free run reaches.
      if (row.region_size != 0) {
        EXPECT_EQ(Load(record + 0x0C), row.region_size);
      }
      EXPECT_EQ(Load(record + 0x10), row.state);
      EXPECT_EQ(Load(record + 0x14), row.protect);
      EXPECT_EQ(Load(record + 0x18), 0x20000u);
    }
    // The record pointer must not be null, the region argument 3 is out of range, and an address
    // in no heap is refused instead of being described as free.
    EXPECT_EQ(Call(KIV_IMP(NtQueryVirtualMemory), {0x10000000, 0, 0}), kInvalidParameter);
    EXPECT_EQ(Call(KIV_IMP(NtQueryVirtualMemory), {0x10000000, record, 3}), kInvalidParameter);
    EXPECT_EQ(Call(KIV_IMP(NtQueryVirtualMemory), {0x7F800000, record, 0}), kInvalidParameter);
  });
}

TEST_F(VirtualMemoryTest, ProtectChecksAndReportsTheOldProtect) {
  Run([&] {
    ASSERT_EQ(Allocate(0x10000000, 0x2000, kReserve | kCommit, 4), 0u);
    ASSERT_EQ(Protect(0x10000000, 0x2000, 2), 0u);
    EXPECT_EQ(Load(word(2)), 4u);
    EXPECT_EQ(GuestProtect(0x10001000), 1u);
    ASSERT_EQ(Protect(0x10000000, 0x1000, 4), 0u);
    // Only the first page is changed back, and the old value is the 2 set by the call before, not
    // the 4 from the allocation.
    EXPECT_EQ(Load(word(2)), 2u);

    EXPECT_EQ(Protect(0x10000000, 0, 4), kInvalidParameter);
    EXPECT_EQ(Protect(0x10000000, 0x1000, 6), kInvalidPageProtection);
    EXPECT_EQ(Protect(0x82000000, 0x1000, 4), kInvalidParameter);
    // The range lies in a virtual heap and the arguments are valid, but no region exists there, so
    // the heap's refusal has its own status.
    EXPECT_EQ(Protect(0x10100000, 0x1000, 4), 0xC0000022u);  // not allocated
    EXPECT_EQ(Call(KIV_IMP(NtProtectVirtualMemory), {word(0), word(1), 4, word(2), 3}), kInvalidParameter);
    // Without an old-protect word.
    Store(word(0), 0x10000000);
    // Both words are set again because the refused calls above left another base in them. A null
    // old-protect pointer is allowed, and the change still succeeds.
    Store(word(1), 0x1000);
    EXPECT_EQ(Call(KIV_IMP(NtProtectVirtualMemory), {word(0), word(1), 2, 0, 0}), 0u);
  });
}

}  // namespace
}  // namespace kiv::test
