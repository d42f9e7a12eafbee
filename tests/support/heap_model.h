/*
 * Replays heap operations on an array with one entry per page and predicts their results.
 * Allocation stamps each page of a new region with the region's first page index and length, and
 * release, protect and query find the region's limits from that pair. Host access sits in a
 * separate array that only commits and protect changes write. Charged pages count in 4 KiB units
 * against an optional budget. The operations finish their checks before touching a page, so one
 * that returns false leaves the page table as it was.
 */
#pragma once
// A plain reference model of one page heap: an array of page states and brute-force searches,
// written from the heap rules without any of the heap's shortcuts (no bitmap, no run skipping).
// It also keeps the host access each page should have (with protect_on_release off, which leaves
// released and decommitted memory as it was).
#include <algorithm>
#include <vector>

#include "base/types.h"

namespace kiv::test {

struct ModelPage {
  // An index into the page array, not an address; count is in pages too.
  u32 base = 0;
  u32 count = 0;
  u32 allocation_protect = 0;
  u32 protect = 0;
  bool reserved = false;
  bool committed = false;
  // Set while the page's units are included in the title total, so that decommit and release give
  // back exactly what was taken.
  bool charged = false;
  bool InUse() const { return reserved || committed; }
};

// What a region query reports.
struct ModelRegion {
  u32 allocation_base = 0;
  u32 allocation_protect = 0;
  u32 allocation_size = 0;
  u32 region_size = 0;
  // 0 for a free run, 1 for reserved only, 3 for committed.
  u32 state = 0;
  u32 protect = 0;
};

// Host access for a guest protect: read alone is read-only, read with write or write-combine is
// read-write, anything else none (values 0, 1, 3 as the host speaks them).
inline u32 ModelHostAccess(u32 protect) {
  // The mask keeps bits 1, 2 and 8. Protect 5 leaves 1 and is read-only; 3 and 9 pass the next
  // test and are read-write; 2 alone gives none.
  if ((protect & 0xB) == 1) return 1;
  if ((protect & 1) && (protect & 0xA)) return 3;
  return 0;
}

class HeapModel {
 public:
  HeapModel(u32 heap_base, u32 heap_size, u32 page_size)
      : base_(heap_base), size_(heap_size), page_(page_size), pages_(heap_size / page_size),
        host_(heap_size / page_size, 3) {}

  std::vector<ModelPage>& pages() { return pages_; }
  // The host access of page i: views start read-write.
  u32 host_access(u32 i) const { return host_[i]; }
  u32 units() const { return title_units_; }
  // A budget of 0 means no limit.
  void set_budget(u32 budget_units) { budget_ = budget_units; }
  u32 unreserved() const {
    return static_cast<u32>(std::count_if(pages_.begin(), pages_.end(), [](const ModelPage& p) { return !p.InUse(); }));
  }
  u32 committed() const {
    return static_cast<u32>(std::count_if(pages_.begin(), pages_.end(), [](const ModelPage& p) { return p.committed; }));
  }

  bool AllocRange(u32 low, u32 high, u32 size, u32 alignment, u32 type, u32 protect, bool top_down, u32* out) {
    *out = 0;
    const u64 align = Round(alignment);
    const u64 count = Round(size) / page_;
    // The low bound rounds up to the alignment and the high bound is inclusive, clipped to the
    // heap's last byte.
    const u64 lo = std::max<u64>((low + align - 1) / align * align, base_);
    const u64 hi = std::min<u64>(high, u64{base_} + size_ - 1);
    if (hi < lo) return false;
    const u64 total = pages_.size();
    const u64 first = std::min<u64>((lo - base_) / page_, total - 1);
    const u64 last = std::min<u64>((hi - base_) / page_, total - 1);
    if (last < first || last - first + 1 < count) return false;
    const u64 step = align / page_;
    s64 found = -1;
    // Candidates are multiples of step counted from the heap's first page: with first = 5 and step
    // = 4 the search starts at page 8.
    for (u64 c = (first + step - 1) / step * step; c + count - 1 <= last; c += step) {
      bool all_free = true;
      for (u64 i = c; i < c + count && all_free; ++i) all_free = !pages_[i].InUse();
      if (all_free) {
        found = static_cast<s64>(c);
        // Bottom-up takes the first fit; top-down runs on, so the last and therefore highest fit
        // remains.
        if (!top_down) break;
      }
    }
    if (found < 0) return false;
    // Units are charged only when bits 2 (commit) and 4 are both set. Three 64 KiB pages cost 48.
    const u32 units = (type & 6) == 6 ? static_cast<u32>(count * (page_ / 4096)) : 0;
    if (units && !Reserve(units)) return false;
    for (u64 i = found; i < found + count; ++i) {
      pages_[i] = {static_cast<u32>(found), static_cast<u32>(count), protect, protect, true, (type & 2) != 0,
                   units > 0};
      if (type & 2) host_[i] = ModelHostAccess(protect);
    }
    *out = base_ + static_cast<u32>(found) * page_;
    return true;
  }

  bool AllocFixed(u32 address, u32 size, u32 alignment, u32 type, u32 protect) {
    u64 align = Round(alignment);
    // An address that misses the requested alignment but sits on a page boundary falls back to
    // page alignment, which also changes how the size rounds below.
    if (address % align) {
      if (address % page_) return false;
      align = page_;
    }
    // With 4 KiB pages and 64 KiB alignment, size 0x1800 takes 16 pages, or 2 after the fallback.
    // Size 0 takes one page.
    const u64 bytes = std::max<u64>((((size + align - 1) / align * align) + page_ - 1) / page_ * page_, page_);
    const u64 count = bytes / page_;
    if (address < base_ || (address - base_) / page_ + count > pages_.size()) return false;
    const u64 first = (address - base_) / page_;
    u32 t = type & ~4u;
    if ((t & 3) == 0) return false;
    // A pure reserve needs every page free. A commit that meets an unreserved page becomes reserve
    // and commit; a request for both has no such check and may cover pages in use.
    if (t == 1) {
      for (u64 i = first; i < first + count; ++i) {
        if (pages_[i].InUse()) return false;
      }
    } else if (t == 2) {
      for (u64 i = first; i < first + count; ++i) {
        if (!pages_[i].reserved) t = 3;
      }
    }
    const bool commit = t & 2;
    u32 units = 0;
    if ((type & 4) && commit) {
      // Pages already committed are not charged again: four 64 KiB pages with one committed cost
      // 48 units.
      for (u64 i = first; i < first + count; ++i) units += !pages_[i].committed;
      units *= page_ / 4096;
      if (units && !Reserve(units)) return false;
    }
    for (u64 i = first; i < first + count; ++i) {
      ModelPage& p = pages_[i];
      const bool was_committed = p.committed;
      // Pages in use keep their old region, even when the request spans them; only free pages join
      // the new one.
      if ((t & 1) && !p.InUse()) {
        p.base = static_cast<u32>(first);
        p.count = static_cast<u32>(count);
      }
      p.allocation_protect = p.protect = protect;
      p.reserved = true;
      p.committed = commit;
      p.charged = was_committed ? p.charged : units > 0;
      if (commit) host_[i] = ModelHostAccess(protect);
    }
    return true;
  }

  bool Decommit(u32 address, u32 size) {
    if (address < base_ || (address - base_) / page_ >= pages_.size()) return false;
    const u64 first = (address - base_) / page_;
    // A range that runs past the heap is clipped, not refused. The pages stay reserved and keep
    // their region and protect.
    const u64 last = std::min<u64>(first + Round(size) / page_ - 1, pages_.size() - 1);
    for (u64 i = first; i <= last; ++i) {
      if (pages_[i].charged) title_units_ -= page_ / 4096;
      pages_[i].committed = pages_[i].charged = false;
    }
    return true;
  }

  bool Release(u32 address, u32* out_size) {
    if (address < base_ || (address - base_) / page_ >= pages_.size()) return false;
    const u64 i = (address - base_) / page_;
    // Only the address of a region's first page is accepted, and page 0 of a heap based at 0 can't
    // be released.
    if (!pages_[i].InUse() || pages_[i].base != i || (base_ == 0 && i == 0)) return false;
    const u32 count = pages_[i].count;
    *out_size = count * page_;
    Clear(i, count);
    return true;
  }

  bool ReleaseRange(u32 address, u32 size) {
    if (size == 0 || address < base_) return false;
    const u64 first = (address - base_) / page_;
    const u64 last = (u64{address} + size - 1 - base_) / page_;
    if (last >= pages_.size() || !pages_[first].InUse()) return false;
    const u32 region = pages_[first].base;
    const u32 end = region + pages_[first].count;
    if (last >= end) return false;
    for (u64 i = first; i <= last; ++i) {
      if (!pages_[i].reserved) return false;
    }
    if (base_ == 0 && region == 0 && first == 0) return false;
    Clear(first, last - first + 1);
    // The pages left on either side become regions of their own. Releasing 13 to 15 from a region
    // of pages 10 to 19 leaves base 10 with count 3 and base 16 with count 4.
    for (u64 i = region; i < first; ++i) {
      if (pages_[i].InUse() && pages_[i].base == region) pages_[i].count = static_cast<u32>(first - region);
    }
    for (u64 i = last + 1; i < end; ++i) {
      if (!pages_[i].InUse() || pages_[i].base != region) continue;
      pages_[i].base = static_cast<u32>(last + 1);
      pages_[i].count = static_cast<u32>(end - last - 1);
    }
    return true;
  }

  // `old` receives the previous protect as the host reports it back.
  bool Protect(u32 address, u32 size, u32 protect, u32* old) {
    if (size == 0 || address < base_) return false;
    const u64 first = (address - base_) / page_;
    const u64 last = (u64{address} + size - 1 - base_) / page_;
    if (first >= pages_.size() || last >= pages_.size()) return false;
    // The whole range must be committed and belong to one region.
    for (u64 i = first; i <= last; ++i) {
      if (pages_[i].base != pages_[first].base || !pages_[i].committed) return false;
    }
    *old = host_[first];
    for (u64 i = first; i <= last; ++i) {
      pages_[i].protect = protect;
      host_[i] = ModelHostAccess(protect);
    }
    return true;
  }

  // The region of the page at `address`; a free run that reaches the end of the model goes on for
  // `free_bytes_after` more bytes of the heap.
  ModelRegion Query(u32 address, u32 free_bytes_after) const {
    // The address must lie inside the model; nothing here checks it.
    const u64 i = (address - base_) / page_;
    const ModelPage& p = pages_[i];
    ModelRegion r;
    u64 j = i;
    if (!p.InUse()) {
      while (j < pages_.size() && !pages_[j].InUse()) ++j;
      r.region_size = static_cast<u32>((j - i) * page_ + (j == pages_.size() ? free_bytes_after : 0));
      return r;
    }
    r.allocation_base = base_ + p.base * page_;
    r.allocation_protect = p.allocation_protect;
    r.allocation_size = p.count * page_;
    r.state = p.committed ? 3 : 1;
    r.protect = p.protect;
    // Region size runs forward from the queried page until commit state or protect changes,
    // whereas the allocation fields describe the whole region.
    const auto same = [&](const ModelPage& q) {
      return q.InUse() && q.base == p.base && q.committed == p.committed && q.protect == p.protect;
    };
    while (j < std::min<u64>(u64{p.base} + p.count, pages_.size()) && same(pages_[j])) ++j;
    r.region_size = static_cast<u32>((j - i) * page_);
    return r;
  }

 private:
  // Zero counts as one page, and the 64-bit sum keeps sizes near 4 GiB from wrapping.
  u64 Round(u32 value) const { return value == 0 ? page_ : (u64{value} + page_ - 1) / page_ * page_; }
  bool Reserve(u32 units) {
    if (budget_ && u64{title_units_} + units > budget_) return false;
    title_units_ += units;
    return true;
  }
  void Clear(u64 first, u64 count) {
    for (u64 i = first; i < first + count; ++i) {
      // The charge is returned first, because the reset below clears the flag.
      if (pages_[i].charged) title_units_ -= page_ / 4096;
      pages_[i] = {};
    }
  }

  u32 base_;
  u32 size_;
  u32 page_;
  std::vector<ModelPage> pages_;
  std::vector<u32> host_;
  u32 title_units_ = 0;
  u32 budget_ = 0;
};

}  // namespace kiv::test
