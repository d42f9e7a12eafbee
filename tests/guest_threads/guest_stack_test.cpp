/*
 * Checks how guest stacks are sized, laid out, charged and freed. The first test covers the size
 * arithmetic alone; the second allocates in a real guest address space and reads back page
 * protection, fill bytes and page counts. From low to high addresses an allocation holds an
 * inaccessible guard, the stack body and the TLS area, and top is where the TLS area begins.
 */
#include <gtest/gtest.h>

#include "base/capture_sink.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/base_heap.h"
#include "kernel/memory/heap_types.h"
#include "kernel/objects/guest_stack.h"

namespace kiv::test {
namespace {
using namespace kiv::kernel;

// A request of 0 takes the default, or 64 KiB if that is 0 too. The size is raised to the minimum
// and rounded up to 4 KiB: 5000 gives 0x4000, 0x6001 gives 0x7000.
TEST(GuestStack, SizesFollowRequestDefaultAndMinimum) {
  struct Case {
    u32 requested, default_size, minimum, expected;
  };
  for (Case c : {Case{0, 0, 0x4000, 0x10000}, Case{5000, 0, 0x4000, 0x4000}, Case{0, 0x6001, 0x4000, 0x7000},
                 Case{0x4000, 0, 0x4000, 0x4000}, Case{0x4001, 0x10000, 0x4000, 0x5000}, Case{1, 0, 0x3000, 0x3000}}) {
    EXPECT_EQ(ComputeStackSize(c.requested, c.default_size, c.minimum), c.expected) << c.requested;
  }
  log::CaptureSink sink;
  EXPECT_EQ(RoundTLSSlotCount(0), 0u);
  EXPECT_EQ(RoundTLSSlotCount(5), 8u);
  EXPECT_EQ(RoundTLSSlotCount(256), 256u);
  // Counts above 256 are cut to 256 and logged, where 5 was rounded up to 8.
  EXPECT_EQ(RoundTLSSlotCount(257), 256u);
  EXPECT_TRUE(sink.Contains("TLS slot count 257 exceeds the 256 slot process bitmap"));
}

TEST(GuestStack, AGuardThenTheFilledStackThenTheTLSArea) {
  GuestAddressSpace space;
  ASSERT_TRUE(space.Initialize());
  const u32 pages_before = space.GetTitlePages();
  auto stack = AllocateGuestStack(&space, 0x4000, 0x44, true);
  ASSERT_TRUE(stack) << stack.error().message;
  EXPECT_GE(stack->base, 0x70000000u);
  EXPECT_EQ(stack->base % 0x10000, 0u);
  // 0x4000 + 0x50 rounds up to one 64 KiB body behind the guard.
  EXPECT_EQ(stack->top, stack->base + 0x20000 - 0x50);
  // The limit follows the requested size, not the larger 64 KiB body, so the filled memory reaches
  // below it.
  EXPECT_EQ(stack->limit, stack->top - 0x4000);
  BaseHeap* heap = space.LookupHeap(stack->base);
  u32 protect = 0xFF;
  ASSERT_TRUE(heap->QueryProtect(stack->base, &protect));
  EXPECT_EQ(protect, 0u);
  ASSERT_TRUE(heap->QueryProtect(stack->base + kGuestStackGuard, &protect));
  EXPECT_EQ(protect, kProtectRead | kProtectWrite);
  const u8* membase = space.GetVirtualMembase();
  EXPECT_EQ(membase[stack->base + kGuestStackGuard], 0xBE);
  EXPECT_EQ(membase[stack->top - 1], 0xBE);
  EXPECT_EQ(membase[stack->top], 0u);  // the TLS area is not filled
  EXPECT_GT(space.GetTitlePages(), pages_before);  // a guest thread's stack is charged

  const u32 charged = space.GetTitlePages();
  auto host_stack = AllocateGuestStack(&space, 0, 0, false);
  ASSERT_TRUE(host_stack);
  EXPECT_EQ(host_stack->top, host_stack->base + 0x20000);
  EXPECT_EQ(host_stack->limit, host_stack->top - 0x1000);
  EXPECT_EQ(space.GetTitlePages(), charged);  // a host-body thread's is not

  FreeGuestStack(&space, stack->base);
  FreeGuestStack(&space, host_stack->base);
  // Base 0 stands for no stack and is accepted.
  FreeGuestStack(&space, 0);
  EXPECT_EQ(space.GetTitlePages(), pages_before);
  HeapAllocation info{};
  ASSERT_TRUE(heap->QueryRegionInfo(stack->base, &info));
  EXPECT_EQ(info.state, 0u);

  // With the 64 KiB guard this passes 32 bits (0x10000F000), so it must fail rather than wrap to a
  // small size.
  auto too_big = AllocateGuestStack(&space, 0xFFFFF000, 0, true);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().status, 0xC0000017u);
}

}  // namespace
}  // namespace kiv::test
