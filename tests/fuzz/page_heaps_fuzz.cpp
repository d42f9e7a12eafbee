// The page heaps under operation streams: reserve, commit, decommit, protect, release (whole and
// ranges) and region queries with addresses, sizes, alignments, types and protects from the input,
// in a window of the 4 KiB-page heap or of the 64 KiB-page heap, against the plain reference model
// of tests/page_heaps.
//   input: [heap] [budget] [operations...]
// Every result, found address, page record, old protect, region query, counter and the title
// budget agree with the model, and at the end so does the host protection of every window page.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "kernel/memory/address_space.h"
#include "support/heap_model.h"
#include "support/fuzz_support.h"
#include "support/proc_maps.h"

namespace kiv::kernel {
namespace {

using fuzz::Check;

struct Window {
  u32 base;  // 16 MiB aligned, so that alignment candidates agree with the heap's
  u32 size;
};
constexpr Window kWindows[] = {{0x11000000, 0x00100000}, {0x41000000, 0x01000000}};  // 256 pages each
// The values below 0x10000 are smaller than a page of the 64 KiB heap, and 0x100000 is as large as
// the whole 4 KiB-page window, where only the base is then aligned.
constexpr u32 kAlignments[] = {0, 0x1000, 0x2000, 0x10000, 0x40000, 0x100000};
// 3 stands here twice, so two of the eight picks give plain read-write.
constexpr u32 kProtects[] = {3, 1, 3, 0, 0xB, 2, 9, 5};

// The strings have the form of the permission column in /proc maps, where the final s marks a
// shared mapping. An access other than 3 or 1 counts as no access.
const char* HostPermissions(u32 access) { return access == 3 ? "rw-s" : access == 1 ? "r--s" : "---s"; }

// Drives the real heap and the model with the same calls. The address space outlives the harness,
// so the two counters taken at construction are the baseline for later checks, and Clear has to
// hand the window back empty.
class Harness {
 public:
  Harness(FuzzedDataProvider& input, const Window& window)
      : input_(input), window_(window), space_(fuzz::AddressSpace()), heap_(*space_.LookupHeap(window.base)),
        page_(heap_.GetPageSize()), first_((window.base - heap_.GetHeapBase()) >> heap_.GetPageShift()),
        pages_(window.size / page_), model_(window.base, window.size, page_),
        unreserved0_(heap_.GetUnreservedPageCount()), committed0_(heap_.GetCommittedPages()) {}

  void Run() {
    const u32 budget_mb = input_.ConsumeIntegralInRange<u32>(0, 2) * 4;  // none, 4 or 8 MiB
    space_.SetBudget(budget_mb);
    // The model counts its budget in 4 KiB units, 256 to the MiB, so 8 MiB become 2048 units.
    model_.set_budget(budget_mb * 256);
    for (int step = 0; step < 128 && input_.remaining_bytes() > 0; ++step) Step();
    // This has to run before Clear, which makes the whole window read-write and so wipes out the
    // protections to be compared.
    CheckHostProtection();
    Clear();
  }

 private:
  // Gives 0 to n - 1. n must be at least 1, since n - 1 would wrap for 0. Once the input is used
  // up it gives 0, so a step that has begun can still finish.
  u32 Pick(u32 n) { return input_.ConsumeIntegralInRange<u32>(0, n - 1); }
  u32 PageAddress(u32 i) const { return window_.base + i * page_; }
  // A page that starts or lies in an allocation, when the model has one in a few tries.
  u32 SomeAllocatedPage() {
    const u32 i = Pick(pages_);
    // Probes at most nine pages from i on, wrapping at the window's end: from 250 it looks at 250
    // to 255 and then 0 to 2. If none is reserved, i itself comes back, so callers also get free
    // pages and must expect the operation to fail.
    for (u32 j = 0; j < pages_; ++j) {
      const u32 k = (i + j) % pages_;
      if (model_.pages()[k].reserved) return k;
      if (j == 8) break;
    }
    return i;
  }

  // Runs one operation on the model and on the heap with equal arguments, then compares everything
  // visible. The arguments stay inside the window, because the model knows no page beyond it.
  void Step() {
    const u32 op = Pick(6);
    const u32 size = 1 + Pick(16 * page_);
    const u32 protect = kProtects[Pick(std::size(kProtects))];
    bool expected = false, actual = false;
    u32 expected_address = 0, actual_address = 0;
    std::string what;
    if (op == 0) {
      const u32 lo = window_.base + Pick(pages_) * page_ + Pick(page_);
      // lo may be any byte of the window, and hi runs from lo to the window's last byte, so
      // neither has to be page aligned and the range may be too small for the size.
      const u32 hi = lo + Pick(window_.base + window_.size - lo);
      const u32 alignment = kAlignments[Pick(std::size(kAlignments))];
      const u32 type = 1 + Pick(7);
      const bool top_down = input_.ConsumeBool();
      what = fmt::format("AllocRange({:08X}, {:08X}, {:X}, {:X}, {}, {}, {})", lo, hi, size, alignment, type, protect,
                         top_down);
      expected = model_.AllocRange(lo, hi, size, alignment, type, protect, top_down, &expected_address);
      actual = heap_.AllocRange(lo, hi, size, alignment, type, protect, top_down, &actual_address);
    } else if (op == 1) {
      const u32 alignment = kAlignments[Pick(std::size(kAlignments))];
      const u32 type = Pick(8);
      const u64 step = std::max(alignment, page_);
      // Leaves room for the size after rounding to the alignment, so that no start lets the
      // allocation leave the window. With size 0x1800 and alignment 0x10000 in the 4 KiB window,
      // bytes is 0x10000 and room 0xF0000, which gives 16 starts in steps of the alignment or 241
      // in steps of a page. The page steps also yield addresses that miss the alignment.
      const u64 bytes = (u64{size} + step) / step * step;
      const u64 room = window_.size > bytes ? window_.size - bytes : 0;
      const u64 unit = input_.ConsumeBool() ? page_ : step;
      const u32 address = window_.base + static_cast<u32>(Pick(static_cast<u32>(room / unit + 1)) * unit);
      what = fmt::format("AllocFixed({:08X}, {:X}, {:X}, {}, {})", address, size, alignment, type, protect);
      expected = model_.AllocFixed(address, size, alignment, type, protect);
      actual = heap_.AllocFixed(address, size, alignment, type, protect);
    } else if (op == 2) {
      const u32 i = SomeAllocatedPage();
      // For a reserved page, the input chooses between the first page of its region and the page
      // itself, so Release also meets addresses in the middle of a region.
      const u32 start = model_.pages()[i].reserved && input_.ConsumeBool() ? model_.pages()[i].base : i;
      const u32 address = PageAddress(start);
      what = fmt::format("Release({:08X})", address);
      u32 model_size = 0, heap_size = 0;
      expected = model_.Release(address, &model_size);
      actual = heap_.Release(address, &heap_size);
      if (expected && actual) Check(model_size == heap_size, "Release reported another size than the model");
    } else if (op == 3) {
      const u32 address = PageAddress(SomeAllocatedPage()) + Pick(page_);
      // Cut at the window's end, as the heap goes on behind it with pages the model does not hold.
      const u32 length = std::min<u32>(1 + Pick(4 * page_), window_.base + window_.size - address);
      what = fmt::format("ReleaseRange({:08X}, {:X})", address, length);
      expected = model_.ReleaseRange(address, length);
      actual = heap_.ReleaseRange(address, length);
    } else if (op == 4) {
      const u32 address = PageAddress(SomeAllocatedPage());
      const u32 length = std::min<u32>(size, window_.base + window_.size - address);
      what = fmt::format("Decommit({:08X}, {:X})", address, length);
      expected = model_.Decommit(address, length);
      actual = heap_.Decommit(address, length);
    } else {
      const u32 address = PageAddress(SomeAllocatedPage());
      const u32 length = std::min<u32>(1 + Pick(3 * page_), window_.base + window_.size - address);
      what = fmt::format("Protect({:08X}, {:X}, {})", address, length, protect);
      u32 model_old = 0, heap_old = 0;
      expected = model_.Protect(address, length, protect, &model_old);
      actual = heap_.Protect(address, length, protect, &heap_old);
      if (expected && actual) Check(model_old == heap_old, "Protect reported another old protect than the model");
    }
    // Only AllocRange sets the addresses; for the other operations both stay 0 and just the
    // results count.
    if (actual != expected || actual_address != expected_address) {
      fuzz::Fail(fmt::format("{}: heap {} at {:08X}, model {} at {:08X}", what, actual, actual_address, expected,
                             expected_address));
    }
    CheckRecords(what);
    CheckQuery(what);
  }

  void CheckRecords(const std::string& what) {
    for (u32 i = 0; i < pages_; ++i) {
      const test::ModelPage& m = model_.pages()[i];
      // The heap numbers pages from its own base and the model from the window's, so first_ is
      // added to each model index. A free page must have both record words zero, which catches
      // leftovers of a release.
      const PageRecord& r = heap_.GetPageRecord(first_ + i);
      const bool same = m.InUse() ? r.BasePageIndex() == first_ + m.base && r.PageCount() == m.count &&
                                        r.AllocationProtect() == m.allocation_protect &&
                                        r.CurrentProtect() == m.protect && r.Reserved() == m.reserved &&
                                        r.Committed() == m.committed && r.Charged() == m.charged
                                  : r.Word0() == 0 && r.Word1() == 0;
      if (!same) fuzz::Fail(fmt::format("after {}: page {} differs from the model", what, i));
    }
    // With 10 pages reserved the model has 246 unreserved, so the heap must be 10 below its
    // baseline. The title pages have no baseline and must start at 0, as Clear checks.
    Check(heap_.GetUnreservedPageCount() == unreserved0_ - (pages_ - model_.unreserved()), "unreserved count");
    Check(heap_.GetCommittedPages() == committed0_ + model_.committed(), "committed count");
    Check(space_.GetTitlePages() == model_.units(), "title budget pages");
  }

  void CheckQuery(const std::string& what) {
    const u32 queried = PageAddress(Pick(pages_)) + Pick(page_);
    // The model cannot see past the window, so it is told how many bytes follow up to the heap's
    // end, for a free region that runs on beyond the last window page.
    const u32 free_after = heap_.GetHeapBase() + heap_.GetHeapSize() - (window_.base + window_.size);
    const test::ModelRegion region = model_.Query(queried, free_after);
    HeapAllocation info{};
    Check(heap_.QueryRegionInfo(queried, &info), "a query inside the heap failed");
    // The query must return the address exactly as asked, even from the middle of a page.
    if (info.base_address != queried || info.allocation_base != region.allocation_base ||
        info.allocation_protect != region.allocation_protect || info.allocation_size != region.allocation_size ||
        info.region_size != region.region_size || info.state != region.state || info.protect != region.protect) {
      fuzz::Fail(fmt::format("after {}: query of {:08X} differs from the model", what, queried));
    }
  }

  void CheckHostProtection() {
    const auto maps = test::ReadProcMaps();
    const auto host = reinterpret_cast<uintptr_t>(heap_.TranslateAddress(window_.base));
    size_t e = 0;
    for (u32 i = 0; i < pages_; ++i) {
      // Both the pages and the map entries ascend, so e only moves forward, and one entry may
      // cover many pages. The begin test catches a gap between entries.
      const uintptr_t at = host + u64{i} * page_;
      while (e < maps.size() && maps[e].end <= at) ++e;
      Check(e < maps.size() && maps[e].begin <= at, "a window page is not mapped");
      if (maps[e].permissions != HostPermissions(model_.host_access(i))) {
        fuzz::Fail(fmt::format("page {} has host access {}, the model {}", i, maps[e].permissions,
                               HostPermissions(model_.host_access(i))));
      }
    }
  }

  // Back to an empty window with read-write host pages, so that every input starts alike: a
  // release or decommit keeps the host access as it was, a commit of the whole window resets it.
  void Clear() {
    for (u32 i = 0; i < pages_; ++i) {
      // A copy, because the release below changes the model's pages. Only a region's first page
      // triggers a release, so each region goes once and whole.
      const test::ModelPage m = model_.pages()[i];
      if (m.InUse() && m.base == i) {
        u32 size = 0;
        Check(model_.Release(PageAddress(i), &size) && heap_.Release(PageAddress(i)), "a region does not release");
      }
    }
    // The model is not told of this pair, as it is not used again after it.
    Check(heap_.AllocFixed(window_.base, window_.size, page_, kAllocReserve | kAllocCommit, 3) &&
              heap_.Release(window_.base),
          "the window does not commit and release whole");
    Check(heap_.GetUnreservedPageCount() == unreserved0_, "the window did not empty");
    Check(space_.GetTitlePages() == 0, "the budget was not refunded");
    space_.SetBudget(0);
  }

  // Members are initialized in this order, and later ones use earlier ones: heap_ needs space_,
  // page_ needs heap_, and pages_ and model_ need page_. Keep the order when adding a field.
  FuzzedDataProvider& input_;
  const Window window_;
  GuestAddressSpace& space_;
  BaseHeap& heap_;
  const u32 page_;
  const u32 first_;
  const u32 pages_;
  test::HeapModel model_;
  const u32 unreserved0_;
  const u32 committed0_;
};

}  // namespace
}  // namespace kiv::kernel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kiv::kernel;
  FuzzedDataProvider input(data, size);
  // An empty input is valid too: it picks the first window, runs no step, and still goes through
  // the host check and Clear.
  Harness(input, kWindows[input.ConsumeBool()]).Run();
  return 0;
}
