// The shim heap's set-up and reset over a real address space.
#include <gtest/gtest.h>

#include "base/capture_sink.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/base_heap.h"
#include "kernel/shims/shim_heap.h"
#include "support/call_export.h"

namespace kiv::kernel {
namespace {

// Requests below 0x400000 bytes, zero included, are raised to that size. Larger ones are rounded
// up to a multiple of 16, so 0x400001 becomes 0x400010 while 0x800000 stays as it is.
TEST(ShimHeapTest, FirstSegmentIsAtLeastFourMiBAndOtherwiseRoundedToSixteen) {
  struct Case {
    u32 requested;
    u32 first;
  };
  const Case cases[] = {{0, 0x400000}, {0x400000, 0x400000}, {4u << 20, 0x400000}, {0x400001, 0x400010},
                        {0x800000, 0x800000}};
  // Heap and sink are made anew for each case, so the single range and the message count below
  // belong to this one Initialize call.
  for (const Case& c : cases) {
    ShimHeap heap;
    log::CaptureSink sink;
    ASSERT_TRUE(heap.Initialize(c.requested, &test::TestAddressSpace())) << c.requested;
    EXPECT_EQ(heap.GetFirstSegmentSize(), c.first);
    const auto ranges = heap.GetSegmentRanges();
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0].second, c.first);
    // A 4 KiB-page virtual heap region, readable and writable.
    EXPECT_EQ(test::TestAddressSpace().LookupHeap(ranges[0].first),
              test::TestAddressSpace().LookupHeapByType(false, 4096));
    EXPECT_TRUE(sink.Contains(fmt::format("shim_heap: added segment guest=0x{:08X}-0x{:08X} size={}MB",
                                          ranges[0].first, ranges[0].first + c.first, c.first >> 20)));
    // The capacity figure is left out of the match. Each message that starts with the prefix adds
    // one, so a second set-up message would fail the count.
    size_t initialized = 0;
    for (const auto& message : sink.Messages()) {
      initialized += message.text.starts_with("shim_heap: initialized with 1 segment(s), capacity=");
    }
    EXPECT_EQ(initialized, 1u);
  }
}

TEST(ShimHeapTest, InitializeReplacesTheSegmentsAndResetReleasesThem) {
  test::TestAddressSpace();
  ShimHeap heap;
  ASSERT_TRUE(heap.Initialize(0, &test::TestAddressSpace()));
  // No Reset comes between the two calls, so a count of one shows that the second set-up replaced
  // the first segment instead of adding to it.
  ASSERT_TRUE(heap.Initialize(0x500000, &test::TestAddressSpace()));
  ASSERT_EQ(heap.GetSegmentCount(), 1u);
  const auto [base, size] = heap.GetSegmentRanges()[0];
  EXPECT_EQ(size, 0x500000u);
  u32 queried = 0;
  // Looked up before Reset because the range list is empty afterwards. The base is a copy, so it
  // can still be queried then.
  BaseHeap* region_heap = test::TestAddressSpace().LookupHeap(base);
  EXPECT_TRUE(region_heap->QuerySize(base, &queried));
  heap.Reset();
  // Either answer counts as released: a failed query, or a successful one that reports size zero.
  EXPECT_FALSE(region_heap->QuerySize(base, &queried) && queried != 0);
  EXPECT_EQ(heap.GetSegmentCount(), 0u);
  EXPECT_EQ(heap.GetFirstSegmentSize(), 0x500000u);  // kept for the next growth
  EXPECT_EQ(heap.GetAddressSpace(), &test::TestAddressSpace());
}

TEST(ShimHeapTest, RefusalsAreLogged) {
  log::CaptureSink sink;
  ShimHeap heap;
  EXPECT_FALSE(heap.Initialize(0, nullptr));
  EXPECT_TRUE(sink.Contains("shim_heap: memory is null"));
  EXPECT_EQ(heap.GetSegmentCount(), 0u);

  // The pointer is valid here, so the null check passes and the refusal comes from the missing
  // membase.
  GuestAddressSpace uninitialised;
  EXPECT_FALSE(heap.Initialize(0, &uninitialised));
  EXPECT_TRUE(sink.Contains("shim_heap: virtual_membase is null"));

  EXPECT_FALSE(InitializeShimHeap(4, &test::TestAddressSpace()));
  EXPECT_TRUE(sink.Contains("shim_heap: no runtime is set up"));
}

TEST(ShimHeapTest, ASegmentThatDoesNotFitIsRefused) {
  log::CaptureSink sink;
  ShimHeap heap;
  // 0xF0000000 is already a multiple of 16, so rounding leaves it alone and the message shows the
  // same number in decimal, 4026531840.
  EXPECT_FALSE(heap.Initialize(0xF0000000u, &test::TestAddressSpace()));
  EXPECT_TRUE(sink.Contains("shim_heap: segment allocation of 4026531840 bytes failed"));
  EXPECT_EQ(heap.GetSegmentCount(), 0u);
}

}  // namespace
}  // namespace kiv::kernel
