// The physical-range door the XMA decoder reaches its buffers through.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "kernel/memory/address_space.h"
#include "kernel/memory/guest_range.h"
#include "kernel/memory/heap_types.h"

namespace kiv::kernel {
namespace {

TEST(PhysicalRange, GivesTheViewBytesOrFailsWithCodeTwo) {
  GuestAddressSpace space;
  ASSERT_TRUE(space.Initialize());
  const u32 block = space.SystemHeapAlloc(0x3000, 256, 2);  // physical system heap, 0xE0000000 up
  ASSERT_NE(block, 0u);
  const u32 physical = space.GetPhysicalAddress(block);
  ASSERT_NE(physical, 0xFFFFFFFFu);

  // The top three bits are dropped: 0xA0000000 | p names physical p.
  auto span = CheckPhysicalRange(space, 0xA0000000 | physical, 0x3000, GuestAccess::kWrite);
  ASSERT_TRUE(span) << span.error().message;
  EXPECT_EQ(span->data(), space.GetPhysicalMembase() + physical);
  EXPECT_EQ(span->size(), 0x3000u);
  span->back() = 0x5A;
  EXPECT_EQ(space.GetVirtualMembase()[block + 0x2FFF], 0x5A);

  auto past_end = CheckPhysicalRange(space, 0x1FFFFFF0, 0x20, GuestAccess::kRead);
  ASSERT_FALSE(past_end);
  EXPECT_EQ(past_end.error().code, 2u);
  EXPECT_EQ(past_end.error().message, "physical range 0x1FFFFFF0 length 32 passes the end of physical memory");

  // Nothing allocated at physical 0x10000000.
  auto unmapped = CheckPhysicalRange(space, 0xA0000000 + 0x10000000, 16, GuestAccess::kRead);
  ASSERT_FALSE(unmapped);
  EXPECT_EQ(unmapped.error().message, "physical page 0x10000000 is not mapped with the needed access");

  // A protect through the view changes the physical pages too.
  BaseHeap* view = space.LookupHeap(block);
  ASSERT_TRUE(view->Protect(block + 0x1000, 0x1000, kProtectRead));
  EXPECT_TRUE(CheckPhysicalRange(space, physical, 0x3000, GuestAccess::kRead));
  auto read_only = CheckPhysicalRange(space, physical, 0x3000, GuestAccess::kWrite);
  ASSERT_FALSE(read_only);
  EXPECT_EQ(read_only.error().message,
            fmt::format("physical page 0x{:08X} is not mapped with the needed access", physical + 0x1000));
  EXPECT_TRUE(CheckPhysicalRange(space, 0x1FFFFFF0, 0, GuestAccess::kWrite));
}

}  // namespace
}  // namespace kiv::kernel
