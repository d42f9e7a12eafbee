// Every heap operation, driven at random, against the plain reference model: the returned result,
// the found address, every page record of the window, the counters and the budget must agree, and
// so must the old protect that Protect reports, a region query, and (checked against the host's
// own memory map) the host access of every page.
#include <memory>
#include <random>

#include <gtest/gtest.h>

#include "base/capture_sink.h"
#include "support/heap_model.h"
#include "kernel/memory/address_space.h"
#include "support/proc_maps.h"

namespace kiv::kernel {
namespace {

const char* HostPermissions(u32 access) { return access == 3 ? "rw-s" : access == 1 ? "r--s" : "---s"; }

struct Window {
  u32 heap_address;  // any address of the heap
  u32 base;          // the window, aligned to 16 MiB so alignment candidates agree with the heap's
  u32 size;
  u32 budget_mb;
};

class HeapDifferentialTest : public ::testing::TestWithParam<Window> {};

TEST_P(HeapDifferentialTest, MatchesTheReferenceModel) {
  const Window window = GetParam();
  log::CaptureSink quiet;  // failures are expected and logged; keep them off stderr
  GuestAddressSpace space;
  ASSERT_TRUE(space.Initialize());
  space.SetBudget(window.budget_mb);
  BaseHeap* heap = space.LookupHeap(window.heap_address);
  const u32 page = heap->GetPageSize();
  const u32 shift = heap->GetPageShift();
  const u32 window_first = (window.base - heap->GetHeapBase()) >> shift;
  const u32 window_pages = window.size / page;
  const u32 unreserved0 = heap->GetUnreservedPageCount();
  const u32 committed0 = heap->GetCommittedPages();
  ASSERT_EQ(space.GetTitlePages(), 0u);

  // Nothing of the heap past the window is in use: a free run there reaches the heap end.
  const u32 free_after_window = heap->GetHeapBase() + heap->GetHeapSize() - (window.base + window.size);
  u8* const window_host = heap->TranslateAddress(window.base);

  test::HeapModel model(window.base, window.size, page);
  model.set_budget(window.budget_mb * 256);

  std::mt19937 rng(0x5EED0000u + window.heap_address);
  const auto pick = [&](u32 n) { return static_cast<u32>(rng() % n); };
  const u32 alignments[] = {0, 0x1000, 0x2000, 0x10000, 0x40000, 0x100000};
  const u32 alloc_types[] = {1, 3, 5, 7, 7, 3};
  const u32 fixed_types[] = {1, 2, 3, 6, 7, 5};
  const u32 protects[] = {3, 1, 3, 0, 0xB};

  // A page-aligned address inside the window such that `bytes` more stay inside it.
  const auto address_in_window = [&](u64 bytes, u32 alignment) {
    const u64 align = std::max<u32>(alignment, page);
    const u64 room = window.size > bytes ? window.size - bytes : 0;
    return window.base + static_cast<u32>((rng() % (room / align + 1)) * align);
  };
  // A region start the model knows, or any page.
  const auto some_allocated_page = [&]() -> u32 {
    for (int tries = 0; tries < 16; ++tries) {
      const u32 i = pick(window_pages);
      if (model.pages()[i].reserved) return i;
    }
    return pick(window_pages);
  };

  // Successes per operation kind: the mix must exercise every path, not only the refusals.
  int successes[6] = {};
  const auto kind_of = [](u32 op) { return op < 3 ? 0 : op < 5 ? 1 : op < 7 ? 2 : static_cast<int>(op) - 4; };
  for (int step = 0; step < 3000; ++step) {
    const u32 op = pick(10);
    const u32 size = 1 + pick(48 * page);
    const u32 alignment = alignments[pick(6)];
    const u32 protect = protects[pick(5)];
    bool expected = false;
    bool actual = false;
    u32 expected_address = 0;
    u32 actual_address = 0;
    std::string what;
    if (op < 3) {
      const u32 lo = window.base + pick(window_pages / 2) * page + pick(page);
      const u32 hi = lo + pick(window.base + window.size - lo);
      const u32 type = alloc_types[pick(6)];
      const bool top_down = pick(2);
      what = fmt::format("AllocRange({:08X}, {:08X}, {:X}, {:X}, {}, {}, {})", lo, hi, size, alignment, type, protect,
                         top_down);
      expected = model.AllocRange(lo, hi, size, alignment, type, protect, top_down, &expected_address);
      actual = heap->AllocRange(lo, hi, size, alignment, type, protect, top_down, &actual_address);
    } else if (op < 5) {
      const u32 type = fixed_types[pick(6)];
      const u32 align = alignments[pick(6)];
      const u64 bytes = (u64{size} + std::max(align, page)) / std::max(align, page) * std::max(align, page);
      const u32 address = address_in_window(bytes, pick(3) == 0 ? page : align);
      what = fmt::format("AllocFixed({:08X}, {:X}, {:X}, {}, {})", address, size, align, type, protect);
      expected = model.AllocFixed(address, size, align, type, protect);
      actual = heap->AllocFixed(address, size, align, type, protect);
    } else if (op < 7) {
      const u32 i = some_allocated_page();
      const u32 start = model.pages()[i].reserved && pick(4) != 0 ? model.pages()[i].base : i;
      const u32 address = window.base + start * page;
      what = fmt::format("Release({:08X})", address);
      u32 model_size = 0;
      u32 heap_size = 0;
      expected = model.Release(address, &model_size);
      actual = heap->Release(address, &heap_size);
      if (expected && actual) {
        EXPECT_EQ(model_size, heap_size) << what;
      }
    } else if (op == 7) {
      const u32 i = some_allocated_page();
      const u32 address = window.base + i * page + pick(page);
      const u32 length = std::min<u32>(1 + pick(4 * page), window.base + window.size - address);
      what = fmt::format("ReleaseRange({:08X}, {:X})", address, length);
      expected = model.ReleaseRange(address, length);
      actual = heap->ReleaseRange(address, length);
    } else if (op == 8) {
      const u32 i = some_allocated_page();
      const u32 address = window.base + i * page;
      const u32 length = std::min<u32>(size, window.base + window.size - address);
      what = fmt::format("Decommit({:08X}, {:X})", address, length);
      expected = model.Decommit(address, length);
      actual = heap->Decommit(address, length);
    } else {
      const u32 i = some_allocated_page();
      const u32 address = window.base + i * page;
      const u32 length = std::min<u32>(1 + pick(3 * page), window.base + window.size - address);
      what = fmt::format("Protect({:08X}, {:X}, {})", address, length, protect);
      u32 model_old = 0;
      u32 heap_old = 0;
      expected = model.Protect(address, length, protect, &model_old);
      actual = heap->Protect(address, length, protect, &heap_old);
      if (expected && actual) {
        EXPECT_EQ(heap_old, model_old) << what;
      }
    }
    ASSERT_EQ(actual, expected) << "step " << step << ": " << what;
    ASSERT_EQ(actual_address, expected_address) << "step " << step << ": " << what;
    successes[kind_of(op)] += actual;

    for (u32 i = 0; i < window_pages; ++i) {
      const test::ModelPage& m = model.pages()[i];
      const PageRecord& r = heap->GetPageRecord(window_first + i);
      if (!m.InUse()) {
        ASSERT_EQ(r.Word0(), 0u) << "step " << step << " page " << i << ": " << what;
        ASSERT_EQ(r.Word1(), 0u) << "step " << step << " page " << i << ": " << what;
        continue;
      }
      ASSERT_EQ(r.BasePageIndex(), window_first + m.base) << "step " << step << " page " << i << ": " << what;
      ASSERT_EQ(r.PageCount(), m.count) << "step " << step << " page " << i << ": " << what;
      ASSERT_EQ(r.AllocationProtect(), m.allocation_protect) << "step " << step << " page " << i << ": " << what;
      ASSERT_EQ(r.CurrentProtect(), m.protect) << "step " << step << " page " << i << ": " << what;
      ASSERT_EQ(r.Reserved(), m.reserved) << "step " << step << " page " << i << ": " << what;
      ASSERT_EQ(r.Committed(), m.committed) << "step " << step << " page " << i << ": " << what;
      ASSERT_EQ(r.Charged(), m.charged) << "step " << step << " page " << i << ": " << what;
    }
    // One region query per step, at any address of a page.
    const u32 queried = window.base + pick(window_pages) * page + pick(page);
    const test::ModelRegion region = model.Query(queried, free_after_window);
    HeapAllocation info{};
    ASSERT_TRUE(heap->QueryRegionInfo(queried, &info));
    const auto where = fmt::format("step {}: query {:08X} after {}", step, queried, what);
    ASSERT_EQ(info.base_address, queried) << where;
    ASSERT_EQ(info.allocation_base, region.allocation_base) << where;
    ASSERT_EQ(info.allocation_protect, region.allocation_protect) << where;
    ASSERT_EQ(info.allocation_size, region.allocation_size) << where;
    ASSERT_EQ(info.region_size, region.region_size) << where;
    ASSERT_EQ(info.state, region.state) << where;
    ASSERT_EQ(info.protect, region.protect) << where;

    // The host protection the kernel really applied, every few steps (entries and pages both run
    // in address order).
    if (step % 16 == 0) {
      const auto maps = test::ReadProcMaps();
      size_t e = 0;
      for (u32 i = 0; i < window_pages; ++i) {
        const auto at = reinterpret_cast<uintptr_t>(window_host) + u64{i} * page;
        while (e < maps.size() && maps[e].end <= at) ++e;
        ASSERT_LT(e, maps.size());
        ASSERT_LE(maps[e].begin, at);
        ASSERT_EQ(maps[e].permissions, HostPermissions(model.host_access(i)))
            << "step " << step << " page " << i << ": " << what;
      }
    }

    ASSERT_EQ(heap->GetUnreservedPageCount(), unreserved0 - (window_pages - model.unreserved())) << what;
    ASSERT_EQ(heap->GetCommittedPages(), committed0 + model.committed()) << what;
    ASSERT_EQ(space.GetTitlePages(), model.units()) << what;
  }
  for (int kind = 0; kind < 6; ++kind) EXPECT_GT(successes[kind], 30) << "operation kind " << kind;
}

// Both page sizes of the virtual heaps, with a budget small enough to be reached.
INSTANTIATE_TEST_SUITE_P(Heaps, HeapDifferentialTest,
                         ::testing::Values(Window{0x00000000, 0x11000000, 0x01000000, 8},
                                           Window{0x40000000, 0x41000000, 0x04000000, 32}),
                         [](const auto& info) { return info.param.heap_address ? "Pages64K" : "Pages4K"; });

}  // namespace
}  // namespace kiv::kernel
