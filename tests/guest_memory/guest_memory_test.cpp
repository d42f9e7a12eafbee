// Range-checked guest memory over a real address space: the four range checks and their order,
// string reads, allocation, release, protection and pointer conversion.
#include "kernel/memory/guest_memory.h"

#include <array>
#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/endian.h"
#include "guest_memory/guest_memory_testing.h"
#include "kernel/memory/address_space.h"

namespace kiv::kernel {
namespace {

class GuestMemoryTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(space_.Initialize());
    memory_ = GuestMemoryTesting::Make(space_);
    // A committed read-write run of three 64 KiB pages in the 0x40000000 heap, its middle page
    // read-only.
    BaseHeap* heap = space_.LookupHeap(0x40000000);
    ASSERT_TRUE(heap->AllocFixed(kBlock, 0x30000, 0x10000, kAllocReserve | kAllocCommit, kProtectRead | kProtectWrite));
    ASSERT_TRUE(heap->Protect(kBlock + 0x10000, 0x10000, kProtectRead));
  }
  u8* Host(u32 address) { return space_.GetVirtualMembase() + address; }
  // Fills bytes of the block, the read-only page included.
  void Fill(u32 address, const void* bytes, size_t count) {
    BaseHeap* heap = space_.LookupHeap(kBlock);
    ASSERT_TRUE(heap->Protect(kBlock + 0x10000, 0x10000, kProtectRead | kProtectWrite));
    std::memcpy(Host(address), bytes, count);
    ASSERT_TRUE(heap->Protect(kBlock + 0x10000, 0x10000, kProtectRead));
  }

  static constexpr u32 kBlock = 0x50000000;
  GuestAddressSpace space_;
  GuestMemoryTesting::Pointer memory_;
};

std::string ErrorOf(const auto& result) { return result ? std::string("(success)") : result.error().message; }

TEST_F(GuestMemoryTest, RangeChecksFailWithTheirMessagesInOrder) {
  struct Case {
    u32 address;
    u32 length;
    bool write;
    const char* message;
  } cases[] = {
      {0xFFFFFFF0, 32, false, "guest range 0xFFFFFFF0 length 32 wraps the address space"},
      {0xFFFFFFFF, 2, false, "guest range 0xFFFFFFFF length 2 wraps the address space"},
      // A wrap is reported before the missing heap.
      {0x7F000000, 0xFFFFFFFF, false, "guest range 0x7F000000 length 4294967295 wraps the address space"},
      {0x7F000000, 4, false, "guest address 0x7F000000 is in no heap"},
      {0x7FC80010, 4, false, "guest address 0x7FC80010 is in no heap"},
      {0xFFD00000, 1, false, "guest address 0xFFD00000 is in no heap"},
      {0x3FFFFFF0, 0x20, false, "guest range 0x3FFFFFF0 length 32 crosses the end of its heap"},
      {0x7EFFFFFF, 2, false, "guest range 0x7EFFFFFF length 2 crosses the end of its heap"},
      {kBlock + 0xFFF0, 0x20, true, "guest page 0x50010000 is not mapped with the needed access"},
      {kBlock + 0x20000, 0x10001, false, "guest page 0x50030000 is not mapped with the needed access"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto result = c.write ? ErrorOf(memory_->GetWritableSpan(c.address, c.length))
                          : ErrorOf(memory_->GetReadOnlySpan(c.address, c.length));
    EXPECT_EQ(result, c.message);
    auto span = memory_->GetReadOnlySpan(c.address, c.length);
    if (!span) {
      EXPECT_EQ(span.error().code, 2);
      EXPECT_EQ(span.error().status, 0u);
    }
  }
}

TEST_F(GuestMemoryTest, SpansReachTheBytesTheHeapsAllow) {
  // Exactly up to the heap end, and a zero length at the very top of a heap.
  EXPECT_TRUE(memory_->GetReadOnlySpan(kBlock, 0x30000));
  auto ro = memory_->GetReadOnlySpan(kBlock + 0x10000, 0x10000);
  ASSERT_TRUE(ro);
  EXPECT_EQ(ro->data(), Host(kBlock + 0x10000));
  EXPECT_EQ(ro->size(), 0x10000u);
  EXPECT_FALSE(memory_->GetWritableSpan(kBlock + 0x10000, 1));
  EXPECT_TRUE(memory_->GetWritableSpan(kBlock + 0x20000, 0x10000));
  // Length 0 passes once the address is in a heap, whatever the page allows.
  EXPECT_TRUE(memory_->GetWritableSpan(kBlock + 0x10000, 0));
  EXPECT_TRUE(memory_->GetReadOnlySpan(kBlock + 0x2FFFF, 1));
  EXPECT_TRUE(memory_->GetReadOnlySpan(0x40000000, 0));
  // The reserved and committed bits do not count: a never-allocated page is refused because its
  // protect is 0, nothing else.
  EXPECT_EQ(ErrorOf(memory_->GetReadOnlySpan(0x60000000, 4)),
            "guest page 0x60000000 is not mapped with the needed access");
  // Access none: mapped is enough.
  EXPECT_TRUE(memory_->Protect(kBlock + 0x10000, 0x10000, GuestProtect::kReadWrite));
  EXPECT_TRUE(memory_->GetWritableSpan(kBlock + 0x10000, 1));
}

// A write-only protect leaves the host page without any access: the write check refuses it instead
// of handing out a span whose first store faults (found by tests/fuzz/guest_memory_fuzz).
TEST_F(GuestMemoryTest, AWriteOnlyPageIsNotWritable) {
  BaseHeap* heap = space_.LookupHeap(kBlock);
  ASSERT_TRUE(heap->Protect(kBlock + 0x20000, 0x10000, kProtectWrite));
  EXPECT_EQ(ErrorOf(memory_->GetWritableSpan(kBlock + 0x20000, 1)),
            "guest page 0x50020000 is not mapped with the needed access");
  const std::array<u8, 4> bytes = {1, 2, 3, 4};
  EXPECT_EQ(ErrorOf(memory_->CopyTo(kBlock + 0x20010, bytes)),
            "guest page 0x50020000 is not mapped with the needed access");
  EXPECT_FALSE(memory_->GetReadOnlySpan(kBlock + 0x20000, 1));
  EXPECT_TRUE(memory_->GetReadOnlySpan(kBlock + 0x20000, 0));
}

TEST_F(GuestMemoryTest, CopiesAreCheckedWholeAndLeaveNothingHalfDone) {
  std::array<u8, 8> bytes = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(memory_->CopyTo(kBlock + 0x100, bytes));
  EXPECT_EQ(std::memcmp(Host(kBlock + 0x100), bytes.data(), 8), 0);  // no byte swapping

  // A copy that runs into the read-only page writes nothing.
  std::memset(Host(kBlock + 0xFFF8), 0xEE, 8);
  EXPECT_EQ(ErrorOf(memory_->CopyTo(kBlock + 0xFFFC, bytes)),
            "guest page 0x50010000 is not mapped with the needed access");
  EXPECT_EQ(Host(kBlock + 0xFFFC)[0], 0xEE);

  std::array<u8, 8> out;
  out.fill(0x77);
  ASSERT_TRUE(memory_->CopyFrom(kBlock + 0x100, out));
  EXPECT_EQ(out, bytes);
  out.fill(0x77);
  EXPECT_FALSE(memory_->CopyFrom(0xFFFFFFFC, out));
  EXPECT_EQ(out[0], 0x77);
  EXPECT_TRUE(memory_->CopyFrom(kBlock, std::span<u8>()));
}

TEST_F(GuestMemoryTest, ReadStringStopsAtZeroOrTheLimit) {
  std::memcpy(Host(kBlock + 0x200), "abc\0def", 8);
  struct Case {
    u32 max;
    const char* expected;
  } cases[] = {{10, "abc"}, {3, "abc"}, {2, "ab"}, {0, ""}};
  for (const Case& c : cases) EXPECT_EQ(memory_->ReadString(kBlock + 0x200, c.max).value(), c.expected) << c.max;
  // Max length 0 reads nothing, so even an address in no heap gives the empty string.
  EXPECT_EQ(memory_->ReadString(0x7F000000, 0).value(), "");
}

TEST_F(GuestMemoryTest, ReadStringCrossesPagesAndReportsTheFirstFailingByte) {
  // Text that runs from a writable page across a read-only one (readable) and on into a page that
  // no allocation holds.
  const u32 start = kBlock + 0x10000 - 3;
  const std::string xs(3 + 0x10000, 'x');
  Fill(start, xs.data(), xs.size());
  std::memset(Host(kBlock + 0x20000), 'y', 0x10000);
  auto text = memory_->ReadString(start, 0x10008);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 0x10008u);
  EXPECT_EQ(text->substr(0x10000, 8), "xxxyyyyy");

  // No terminator before the unallocated page: the error names that page; the partial text is gone.
  EXPECT_EQ(ErrorOf(memory_->ReadString(kBlock + 0x2FFF0, 0x100)),
            "guest page 0x50030000 is not mapped with the needed access");
  // A string that ends on the last byte of a heap and a limit that would pass its end.
  BaseHeap* low = space_.LookupHeap(0);
  ASSERT_TRUE(low->AllocFixed(0x3FFF0000, 0x10000, 0x1000, kAllocReserve | kAllocCommit, kProtectRead | kProtectWrite));
  std::memcpy(Host(0x3FFFFFFE), "zq", 2);
  // The next byte, 0x40000000, is in the next heap, never allocated.
  EXPECT_EQ(ErrorOf(memory_->ReadString(0x3FFFFFFE, 4)), "guest page 0x40000000 is not mapped with the needed access");
  EXPECT_EQ(memory_->ReadString(0x3FFFFFFE, 2).value(), "zq");
}

TEST_F(GuestMemoryTest, ReadString16SwapsUnitsAndChecksUnitsThatStraddlePages) {
  const u8 units[] = {0x00, 0x41, 0x00, 0x42, 0x00, 0x00, 0x00, 0x43};
  std::memcpy(Host(kBlock + 0x300), units, sizeof(units));
  EXPECT_EQ(memory_->ReadString16(kBlock + 0x300, 10).value(), u"AB");
  EXPECT_EQ(memory_->ReadString16(kBlock + 0x300, 1).value(), u"A");
  EXPECT_EQ(memory_->ReadString16(kBlock + 0x300, 0).value(), u"");

  // An odd address puts one unit across the page boundary into the unallocated page: that unit
  // fails as a whole.
  const u32 odd = kBlock + 0x30000 - 3;
  std::memset(Host(odd), 0x20, 3);
  EXPECT_EQ(ErrorOf(memory_->ReadString16(odd, 4)), "guest page 0x50030000 is not mapped with the needed access");
  // Across the read-only page into the writable one, odd-aligned.
  const u32 across = kBlock + 0x20000 - 1;
  const u8 text[] = {0x00, 0x48, 0x00, 0x49, 0x00, 0x00};
  Fill(across, text, sizeof(text));
  EXPECT_EQ(memory_->ReadString16(across, 8).value(), u"HI");
  // A unit at the very top of the address space wraps.
  EXPECT_EQ(ErrorOf(memory_->ReadString16(0xFFFFFFFF, 1)), "guest range 0xFFFFFFFF length 2 wraps the address space");
}

TEST_F(GuestMemoryTest, AllocateFromEachHeap) {
  // System heap, read-only: zeroed, in the system range, its pages read-only.
  std::memset(Host(0x30000000), 0xAB, 0x100);
  auto system = memory_->Allocate(0x100, 0, GuestProtect::kReadOnly, GuestHeap::kSystem);
  ASSERT_TRUE(system);
  EXPECT_GE(*system, 0x30000000u);
  EXPECT_LE(*system, 0x3FFFFFFFu);
  EXPECT_EQ(Host(*system)[0], 0);
  EXPECT_EQ(Host(*system)[0xFF], 0);
  u32 protect = 0;
  ASSERT_TRUE(space_.LookupHeap(*system)->QueryProtect(*system, &protect));
  EXPECT_EQ(protect, kProtectRead);
  EXPECT_FALSE(memory_->GetWritableSpan(*system, 1));

  const u32 pages_before = space_.GetTitlePages();
  auto virt = memory_->Allocate(0x100, 0, GuestProtect::kReadWrite, GuestHeap::kVirtual);
  ASSERT_TRUE(virt);
  EXPECT_GE(*virt, 0x40000000u);
  EXPECT_LT(*virt, 0x7F000000u);
  EXPECT_EQ(space_.GetTitlePages(), pages_before);  // not charged

  auto phys = memory_->Allocate(0x10000, 0, GuestProtect::kReadWrite, GuestHeap::kPhysical);
  ASSERT_TRUE(phys);
  EXPECT_GE(*phys, 0xA0000000u);
  EXPECT_LT(*phys, 0xC0000000u);
  EXPECT_EQ(space_.GetTitlePages(), pages_before + 16);  // charged once

  EXPECT_TRUE(memory_->Free(*virt));
  EXPECT_TRUE(memory_->Free(*phys));
  EXPECT_EQ(space_.GetTitlePages(), pages_before);
  EXPECT_TRUE(memory_->Free(*system));

  EXPECT_EQ(ErrorOf(memory_->Allocate(0x7FFFFFFF, 0, GuestProtect::kReadWrite, GuestHeap::kVirtual)),
            "cannot allocate 2147483647 bytes");
  EXPECT_EQ(ErrorOf(memory_->Allocate(0x20000000, 0, GuestProtect::kReadWrite, GuestHeap::kSystem)),
            "cannot allocate 536870912 bytes from the system heap");
}

TEST_F(GuestMemoryTest, FreeAndProtectRefuseWhatIsNoAllocation) {
  struct Case {
    u32 address;
  } cases[] = {{kBlock + 0x10000}, {0x7F000000}, {0x60000000}};
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf(memory_->Free(c.address)),
              fmt::format("guest range 0x{:08X} length 0 is not an allocation", c.address));
  }
  EXPECT_EQ(ErrorOf(memory_->Protect(0x60000000, 0x1000, GuestProtect::kReadOnly)),
            "guest range 0x60000000 length 4096 cannot change its access");
  EXPECT_EQ(ErrorOf(memory_->Protect(0x7F000000, 0x1000, GuestProtect::kReadOnly)),
            "guest address 0x7F000000 is in no heap");
  EXPECT_TRUE(memory_->Protect(kBlock, 0x10000, GuestProtect::kReadOnly));
  EXPECT_FALSE(memory_->GetWritableSpan(kBlock, 1));
}

TEST_F(GuestMemoryTest, HostToGuestAcceptsFourGigabytesAndOnePage) {
  u8* membase = space_.GetVirtualMembase();
  struct Case {
    const void* pointer;
    std::optional<u32> guest;
  } cases[] = {
      {membase, 0},
      {membase + 0x1234, 0x1234},
      {membase + 0xFFFFFFFF, 0xFFFFFFFF},
      {membase + 0x1'0000'0800, 0x800},  // kept as the low 32 bits
      {membase + 0x1'0000'1000, std::nullopt},
      {membase - 1, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    auto guest = memory_->HostToGuest(c.pointer);
    if (c.guest) {
      EXPECT_EQ(guest.value(), *c.guest);
    } else {
      EXPECT_EQ(ErrorOf(guest), "the pointer is outside guest memory");
    }
  }
  EXPECT_EQ(memory_->GetView().membase, membase);
  EXPECT_EQ(memory_->GetView().space, &space_);
}

}  // namespace
}  // namespace kiv::kernel
