// The Mm exports, pools, kernel stacks and encrypted memory through their guest entries.
#include <cstring>

#include "base/capture_sink.h"
#include "kernel/objects/guest_stack.h"
#include "memory_export_fixture.h"

// Checks what the physical, pool, stack and encrypted-memory exports hand back to the guest
// against what the heaps themselves record. Results come back through Call, which keeps the low 32
// bits, while Region and GuestProtect ask the heap that owns the address, so a wrong result and a
// wrong side effect show up separately. For exports that return nothing, the tests look at r3
// after the call instead. A region state of 0 means free and 3 means committed. Later steps in a
// test often reuse blocks from earlier ones, so their order matters.
KIV_DECLARE_IMP(MmAllocatePhysicalMemoryEx);
KIV_DECLARE_IMP(MmAllocatePhysicalMemory);
KIV_DECLARE_IMP(MmFreePhysicalMemory);
KIV_DECLARE_IMP(MmQueryAddressProtect);
KIV_DECLARE_IMP(MmSetAddressProtect);
KIV_DECLARE_IMP(MmQueryAllocationSize);
KIV_DECLARE_IMP(MmQueryStatistics);
KIV_DECLARE_IMP(MmGetPhysicalAddress);
KIV_DECLARE_IMP(MmMapIoSpace);
KIV_DECLARE_IMP(ExAllocatePoolTypeWithTag);
KIV_DECLARE_IMP(ExAllocatePoolWithTag);
KIV_DECLARE_IMP(ExAllocatePool);
KIV_DECLARE_IMP(ExFreePool);
KIV_DECLARE_IMP(KeGetImagePageTableEntry);
KIV_DECLARE_IMP(MmCreateKernelStack);
KIV_DECLARE_IMP(MmDeleteKernelStack);
KIV_DECLARE_IMP(MmIsAddressValid);
KIV_DECLARE_IMP(NtAllocateEncryptedMemory);
KIV_DECLARE_IMP(NtFreeEncryptedMemory);

namespace kiv::test {
namespace {

constexpr u32 kInvalidParameter = 0xC000000D;
constexpr u64 kUntouched = 0x1234'5678'9ABC'DEF0;

using PhysicalMemoryTest = MemoryExportTest;

// The high bits of the protect word pick the view: 0x20000000 leads to 0xA0000000, 0x80000000 to
// 0xC0000000, and neither bit to 0xE0000000.
TEST_F(PhysicalMemoryTest, ProtectBitsChooseTheView) {
  Run([&] {
    struct Case {
      u32 protect;
      u32 view;
    };
    // The last row differs from the first only in its access bits, 2 instead of 4, and expects the
    // same view: access must not influence the choice.
    const Case cases[] = {{0x20000004, 0xA0000000}, {0x80000004, 0xC0000000}, {0x00000004, 0xE0000000},
                          {0x20000002, 0xA0000000}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.protect);
      const u32 address = Call(KIV_IMP(MmAllocatePhysicalMemoryEx), {0, 0x10000, c.protect, 0, 0xFFFFFFFF, 0});
      ASSERT_NE(address, 0u);
      // The mask keeps the top three address bits, which tell the views apart: 0xA0010000 &
      // 0xE0000000 is 0xA0000000.
      EXPECT_EQ(address & 0xE0000000, c.view);
      // Checked as a lower bound, so the test still holds if the heap rounds the request up to
      // larger pages.
      EXPECT_EQ(Call(KIV_IMP(MmQueryAllocationSize), {address}) >= 0x10000, true);
      EXPECT_EQ(Call(KIV_IMP(MmGetPhysicalAddress), {address}), space().GetPhysicalAddress(address));
      call().context().r3 = kUntouched;
      call().Invoke(KIV_IMP(MmFreePhysicalMemory));  // r3 is the type, r4 the address
      (void)call()(KIV_IMP(MmFreePhysicalMemory), {0, address});
      // The call above put 0 in r3 as the type, so 0 here means the export wrote no result over
      // it.
      EXPECT_EQ(call().context().r3, 0u) << "r3 keeps the type the guest passed";
      EXPECT_EQ(Region(address).state, 0u);
    }
    // The sink is created before the refused call so that it catches the message. Protect 1 grants
    // no access, and the plain export's refusal is logged under the Ex name, so both share that
    // check.
    log::CaptureSink sink;
    EXPECT_EQ(Call(KIV_IMP(MmAllocatePhysicalMemory), {0, 0x1000, 1}), 0u);
    EXPECT_TRUE(sink.Contains("MmAllocatePhysicalMemoryEx: bad protection bits"));
  });
}

// Follows cache bits in both directions. NT read-write (4) becomes guest 3, no-cache 0x200 becomes
// guest bit 4 and write-combine 0x400 becomes guest bit 8; the query export must then turn them
// back into the original NT value.
TEST_F(PhysicalMemoryTest, CacheBitsReachTheGuestProtect) {
  Run([&] {
    const u32 no_cache = Call(KIV_IMP(MmAllocatePhysicalMemory), {0, 0x1000, 0x204});
    const u32 write_combine = Call(KIV_IMP(MmAllocatePhysicalMemory), {0, 0x1000, 0x404});
    ASSERT_NE(no_cache, 0u);
    ASSERT_NE(write_combine, 0u);
    EXPECT_EQ(GuestProtect(no_cache), 3u | 4u);
    EXPECT_EQ(GuestProtect(write_combine), 3u | 8u);
    EXPECT_EQ(Call(KIV_IMP(MmQueryAddressProtect), {no_cache}), 0x204u);
    EXPECT_EQ(Call(KIV_IMP(MmQueryAddressProtect), {write_combine}), 0x404u);

    // MmSetAddressProtect changes it, r3 untouched; not with two access bits.
    (void)call()(KIV_IMP(MmSetAddressProtect), {no_cache, 0x1000, 0x402});
    EXPECT_EQ(call().context().r3, no_cache);
    // 0x402 is read-only plus write-combine. The result 1 | 8 shows that the new protect replaces
    // the old one whole: the earlier no-cache bit 4 is gone.
    EXPECT_EQ(GuestProtect(no_cache), 1u | 8u);
    (void)call()(KIV_IMP(MmSetAddressProtect), {no_cache, 0x1000, 0x6});
    // 0x6 asks for read-only and read-write at once, so the call is ignored and the protect from
    // the previous step stays.
    EXPECT_EQ(GuestProtect(no_cache), 1u | 8u);
  });
}

TEST_F(PhysicalMemoryTest, AddressQueriesOutsideAnyAllocation) {
  Run([&] {
    EXPECT_EQ(Call(KIV_IMP(MmQueryAddressProtect), {0x7F800000}), 0u);  // no heap
    EXPECT_EQ(Call(KIV_IMP(MmQueryAddressProtect), {0x10000000}), 0u);  // free page
    EXPECT_EQ(Call(KIV_IMP(MmQueryAllocationSize), {0x10000000}), 0u);
    EXPECT_EQ(Call(KIV_IMP(MmQueryAllocationSize), {0x7F800000}), 0u);
    EXPECT_EQ(Call(KIV_IMP(MmGetPhysicalAddress), {0x10000000}), 0u);
    // The mapping is an identity: the second argument comes back unchanged, and the first has no
    // effect on it.
    EXPECT_EQ(Call(KIV_IMP(MmMapIoSpace), {0x11111111, 0x7FC80000}), 0x7FC80000u);
    EXPECT_EQ(Call(KIV_IMP(MmIsAddressValid), {0x10000000}), 0u);
    EXPECT_EQ(Call(KIV_IMP(MmIsAddressValid), {0x7F800000}), 0u);
    // The scratch block is committed memory, which gives the one positive answer among these
    // queries.
    EXPECT_EQ(Call(KIV_IMP(MmIsAddressValid), {call().base() + 0x10}), 1u);
  });
}

// The image heaps refuse protect changes made through this export. Both are tried, one allocated
// in 64 KiB units and one in 4 KiB units, and both must keep the read-write value 3 although
// read-only is requested.
TEST_F(PhysicalMemoryTest, SetAddressProtectLeavesImageHeapsAlone) {
  Run([&] {
    kernel::BaseHeap* image = space().LookupHeap(0x82000000);
    ASSERT_TRUE(image->AllocFixed(0x82000000, 0x10000, 0x10000, kernel::kAllocReserve | kernel::kAllocCommit, 3));
    (void)call()(KIV_IMP(MmSetAddressProtect), {0x82000000, 0x10000, 2});
    EXPECT_EQ(GuestProtect(0x82000000), 3u);
    kernel::BaseHeap* small_pages = space().LookupHeap(0x92000000);
    ASSERT_TRUE(small_pages->AllocFixed(0x92000000, 0x1000, 0x1000, kernel::kAllocReserve | kernel::kAllocCommit, 3));
    (void)call()(KIV_IMP(MmSetAddressProtect), {0x92000000, 0x1000, 2});
    EXPECT_EQ(GuestProtect(0x92000000), 3u);
  });
}

// Below 0x90000000 the entry is the 64 KiB page number counted from 0x80000000: 0x82010000 gives
// 0x201. From 0x90000000 it is the 4 KiB page number with 0x40000000 added: 0x90003123 gives
// 0x40000003. The last address of each range pins the upper edge, and addresses outside both give
// 0.
TEST_F(PhysicalMemoryTest, ImagePageTableEntries) {
  Run([&] {
    EXPECT_EQ(Call(KIV_IMP(KeGetImagePageTableEntry), {0x82010000}), 0x201u);
    EXPECT_EQ(Call(KIV_IMP(KeGetImagePageTableEntry), {0x8FFFFFFF}), 0xFFFu);
    EXPECT_EQ(Call(KIV_IMP(KeGetImagePageTableEntry), {0x90003123}), 0x40000003u);
    EXPECT_EQ(Call(KIV_IMP(KeGetImagePageTableEntry), {0x9FFFF000}), 0x4000FFFFu);
    EXPECT_EQ(Call(KIV_IMP(KeGetImagePageTableEntry), {0x10000000}), 0u);
    EXPECT_EQ(Call(KIV_IMP(KeGetImagePageTableEntry), {0xA0000000}), 0u);
  });
}

TEST_F(PhysicalMemoryTest, StatisticsWithAndWithoutBudget) {
  Run([&] {
    const u32 record = call().base() + 0x100;
    // The fill covers the 26 words of the record, so a refused call that writes past the size word
    // is noticed.
    std::memset(Host(record), 0xEE, 104);
    Store(record, 100);
    // The caller states the record's size in its first word. 100 is less than the 104 bytes the
    // record needs, so the call fails and must leave both the size word and the filler alone.
    EXPECT_EQ(Call(KIV_IMP(MmQueryStatistics), {record}), 0xC0000023u);
    EXPECT_EQ(Load(record), 100u);
    EXPECT_EQ(Host(record + 4)[0], 0xEE);
    EXPECT_EQ(Call(KIV_IMP(MmQueryStatistics), {0}), kInvalidParameter);

    ASSERT_NE(Call(KIV_IMP(MmAllocatePhysicalMemory), {0, 0x20000, 4}), 0u);
    // 120 is accepted although only 104 bytes are compared, and the export leaves this word as it
    // was, which is why the expected table starts with 120.
    Store(record, 120);
    ASSERT_EQ(Call(KIV_IMP(MmQueryStatistics), {record}), 0u);
    u32 unreserved = 0, reserved = 0, units = 0;
    u64 bytes = 0;
    kernel::BaseHeap* const views[] = {space().LookupHeap(0xA0000000), space().LookupHeap(0xC0000000),
                                       space().LookupHeap(0xE0000000)};
    // The expected values are taken from the three physical views after the export ran. Nothing
    // may be allocated between the two, or the counts would differ.
    kernel::GuestAddressSpace::GetHeapsPageStats(views, 3, &unreserved, &reserved, &units, &bytes);
    // Counts are in 4 KiB units: 0x20000 units make 512 MiB. Taking off 0x2000 leaves 0x1E000,
    // from which the units in use are subtracted for the available count. The final word is the
    // last unit's index, 0x20000 - 1.
    const u32 expected[26] = {120,        0x20000,    0x2000, 0x1E000 - units, 0x2FFE0000, static_cast<u32>(bytes),
                              0x1000,     0x10,       0x100,  0x100,           0x100,      0x100,
                              0x100,      0x100,      0,      0,               0,          0,
                              0,          0,          0,      0,               0,          0,
                              0,          0x1FFFF};
    for (u32 i = 0; i < 26; ++i) EXPECT_EQ(Load(record + 4 * i), expected[i]) << "word " << i;
    // The 0x20000 bytes allocated above are 0x20 units, so a smaller count would mean the
    // statistics missed them.
    EXPECT_GE(units, 0x20u);

    space().SetBudget(64);  // 64 MiB: 0x4000 units
    ASSERT_EQ(Call(KIV_IMP(MmQueryStatistics), {record}), 0u);
    // With a budget set, the available count comes from the budget less the title's charged pages,
    // no longer from the 512 MiB total. The record needs no new size word because the last call
    // kept it.
    EXPECT_EQ(Load(record + 0x0C), 0x4000u - space().GetTitlePages());
  });
}

TEST_F(PhysicalMemoryTest, PoolBlocksAndTheirHeaders) {
  Run([&] {
    const u32 small = Call(KIV_IMP(ExAllocatePoolWithTag), {0x20, 0x54455354});
    ASSERT_NE(small, 0u);
    // A small block starts 8 bytes into its page, behind a header whose byte 2 is 0xAA and whose
    // last four bytes hold the tag; the other three bytes are zero.
    EXPECT_EQ(small % 0x1000, 8u);
    EXPECT_GE(small, space().LookupHeap(0)->GetSystemRangeBase());
    EXPECT_EQ(Host(small - 6)[0], 0xAA);
    EXPECT_EQ(Load(small - 4), 0x54455354u);
    EXPECT_EQ(Host(small - 8)[0] | Host(small - 7)[0] | Host(small - 5)[0], 0);
    EXPECT_TRUE(AllZero(small, 0x20));

    // 0xFD8 is the largest size tried that still gets a header. The untagged export fills in a tag
    // of its own.
    const u32 untagged = Call(KIV_IMP(ExAllocatePool), {0xFD8});
    EXPECT_EQ(Load(untagged - 4), 0x656E6F4Eu);
    const u32 typed = Call(KIV_IMP(ExAllocatePoolTypeWithTag), {0x10, 0x41424344});
    EXPECT_EQ(Load(typed - 4), 0x41424344u);

    // One byte more than 0xFD8 switches to a bare, page-aligned block without a header, so nothing
    // may be read at large - 4.
    const u32 large = Call(KIV_IMP(ExAllocatePoolWithTag), {0xFD9, 0x54455354});
    ASSERT_NE(large, 0u);
    EXPECT_EQ(large % 0x1000, 0u);
    EXPECT_EQ(Region(large).allocation_size, 0x1000u);

    // Taken while the four blocks are still live. If they were charged to the title, freeing them
    // would lower the count.
    const u32 pages = space().GetTitlePages();
    for (u32 block : {small, untagged, typed, large}) {
      // r3 is loaded by hand and the export invoked directly, so that the register can be compared
      // afterwards: a free must leave the block's address in it.
      call().context().r3 = block;
      call().Invoke(KIV_IMP(ExFreePool));
      EXPECT_EQ(call().context().r3, block);
      EXPECT_EQ(Region(block).state, 0u) << std::hex << block;
    }
    EXPECT_EQ(space().GetTitlePages(), pages) << "pool memory is not charged";
    // The size is so close to 4 GiB that rounding it up to whole pages in 32 bits would wrap to 0;
    // the export must return null instead of a tiny block.
    EXPECT_EQ(Call(KIV_IMP(ExAllocatePoolWithTag), {0xFFFFFFF0, 0}), 0u);
  });
}

// Offers the free three pointers it must ignore: a committed block that did not come from the
// pool, an unallocated address with the 8-byte offset of a small block, and null.
TEST_F(PhysicalMemoryTest, FreePoolReleasesNothingOutsideThePool) {
  Run([&] {
    ASSERT_EQ(Region(call().base()).state, 3u);
    (void)Call(KIV_IMP(ExFreePool), {call().base()});
    (void)Call(KIV_IMP(ExFreePool), {0x10000008});
    (void)Call(KIV_IMP(ExFreePool), {0});
    EXPECT_EQ(Region(call().base()).state, 3u);
  });
}

TEST_F(PhysicalMemoryTest, KernelStacksAndTheirRefusals) {
  Run([&] {
    const u32 top = Call(KIV_IMP(MmCreateKernelStack), {0x8000});
    ASSERT_NE(top, 0u);
    // The export returns the address one past the stack's end, so the lookup uses top - 1 to land
    // inside the region.
    const kernel::HeapAllocation region = Region(top - 1);
    const u32 base = region.allocation_base;
    EXPECT_EQ(base + region.allocation_size, top);
    EXPECT_GE(top - base, 0x8000u + kernel::kGuestStackGuard);
    // The guard occupies the low end of the region, so the limit that belongs to this stack lies
    // just above it.
    const u32 limit = base + kernel::kGuestStackGuard;

    struct Refusal {
      const char* what;
      u32 base, limit;
    };
    // Rows that use the real top or limit change only one part of the valid pair; the others point
    // where no stack exists. Every row must fail before anything is released.
    const Refusal refusals[] = {
        {"base below the stack range", 0x70000000, 0x6FFF0000},
        {"base above the stack range", 0x7F000001, 0x70000000},
        {"limit not below the base", top, top},
        {"limit inside the guard", top, base + 0x8000},
        {"base inside the stack", top - 0x1000, limit},
        {"free memory", 0x7E000000, 0x7D000000},
    };
    for (const Refusal& r : refusals) {
      SCOPED_TRACE(r.what);
      EXPECT_EQ(Call(KIV_IMP(MmDeleteKernelStack), {r.base, r.limit}), kInvalidParameter);
    }
    EXPECT_EQ(Region(top - 1).state, 3u);
    EXPECT_EQ(Call(KIV_IMP(MmDeleteKernelStack), {top, limit}), 0u);
    // Asked at the bottom of the region, so the guard must have been released together with the
    // stack.
    EXPECT_EQ(Region(base).state, 0u);
    // A size of 0 takes the default (64 KiB without a title process).
    const u32 default_top = Call(KIV_IMP(MmCreateKernelStack), {0});
    ASSERT_NE(default_top, 0u);
    EXPECT_EQ(Region(default_top - 1).allocation_size, 0x10000u + kernel::kGuestStackGuard);
  });
}

TEST_F(PhysicalMemoryTest, EncryptedMemoryByAddressOrPageIndex) {
  Run([&] {
    const u32 out = call().base() + 0x200;
    // The accepted sizes run from 1 byte to exactly 0x1000000 (16 MiB): 0 and 0x1000001 fail, and
    // the upper limit itself succeeds on the next call.
    EXPECT_EQ(Call(KIV_IMP(NtAllocateEncryptedMemory), {0, 0, out}), kInvalidParameter);
    EXPECT_EQ(Call(KIV_IMP(NtAllocateEncryptedMemory), {0, 0x1000001, out}), kInvalidParameter);
    ASSERT_EQ(Call(KIV_IMP(NtAllocateEncryptedMemory), {0, 0x1000000, out}), 0u);
    const u32 first = Load(out);
    ASSERT_EQ(Call(KIV_IMP(NtAllocateEncryptedMemory), {0, 0x1234, out}), 0u);
    const u32 second = Load(out);
    for (u32 block : {first, second}) {
      EXPECT_GE(block, 0x8C000000u);
      EXPECT_LE(block, 0x8FFFFFFFu);
      EXPECT_EQ(Region(block).state, 3u);
    }
    // Blocks come in 64 KiB pages, so 0x1234 bytes take 0x10000.
    EXPECT_EQ(Region(second).allocation_size, 0x10000u);
    EXPECT_EQ(Call(KIV_IMP(NtAllocateEncryptedMemory), {0, 0x1000, 0}), 0u);  // no address word

    // The word an allocation wrote, and a 64 KiB page index.
    Store(out, first);
    EXPECT_EQ(Call(KIV_IMP(NtFreeEncryptedMemory), {0, out}), 0u);
    EXPECT_EQ(Region(first).state, 0u);
    // A small word is read as a page index counted from 0x80000000: a block at 0x8D000000 would be
    // named 0xD00.
    Store(out, (second - 0x80000000) / 0x10000);
    EXPECT_EQ(Call(KIV_IMP(NtFreeEncryptedMemory), {0, out}), 0u);
    EXPECT_EQ(Region(second).state, 0u);

    // Not the start of a block, no block, the image below, a null pointer.
    ASSERT_EQ(Call(KIV_IMP(NtAllocateEncryptedMemory), {0, 0x20000, out}), 0u);
    const u32 third = Load(out);
    kernel::BaseHeap* image = space().LookupHeap(0x80000000);
    ASSERT_TRUE(image->AllocFixed(0x82000000, 0x10000, 0x10000, kernel::kAllocReserve | kernel::kAllocCommit, 3));
    // The first word is the second page of a live 0x20000-byte block, so it is allocated but not a
    // start. 0x200 and 0x82000000 name the same image page, once as an index and once as an
    // address, and neither form may free it.
    for (u32 word : {third + 0x10000, 0x8F000000u, 0u, 0x200u, 0x82000000u, 0xFFFFFFFFu}) {
      SCOPED_TRACE(word);
      Store(out, word);
      EXPECT_EQ(Call(KIV_IMP(NtFreeEncryptedMemory), {0, out}), kInvalidParameter);
    }
    EXPECT_EQ(Region(third).state, 3u);
    EXPECT_EQ(Region(0x82000000).state, 3u);
    EXPECT_EQ(Call(KIV_IMP(NtFreeEncryptedMemory), {0, 0}), kInvalidParameter);
  });
}

}  // namespace
}  // namespace kiv::test
