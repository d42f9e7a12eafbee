// Guest allocator pools over a real address space: a byte stream decoded into allocations,
// reallocations and frees (of live blocks, of null and of any pointer into guest memory), with
// writes of arbitrary bytes over the pool's guest-visible region between them.
//   input: [region size] [operations...]
// While nothing was scribbled: blocks are 16-byte aligned inside the region and apart, keep their
// contents across reallocation, the statistics add up and the pool stays consistent. After a
// scribble the pool may report itself corrupted and refuse, but every block lies inside its region
// and no byte of guest memory next to the region changes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "kernel/memory/address_space.h"
#include "kernel/memory/guest_allocator.h"
#include "kernel/memory/guest_range.h"
#include "support/fuzz_support.h"

namespace kiv::kernel {
namespace {

using fuzz::Check;

constexpr u32 kNeighbourhood = 0x1000;  // bytes on each side of the region that must not change

struct Live {
  u32 size;  // what the contents fill
  u8 tag;
};

class Harness {
 public:
  Harness(FuzzedDataProvider& input, GuestAllocator& pool)
      : input_(input), pool_(pool), space_(fuzz::AddressSpace()),
        region_(space_.GetVirtualMembase() + pool.GetBase()) {}

  void Run() {
    Snapshot(before_);
    for (int step = 0; step < 256 && input_.remaining_bytes() > 0; ++step) Step();
    std::vector<u8> after;
    Snapshot(after);
    Check(after == before_, "guest memory next to the pool's region changed");
    if (!scribbled_) Check(pool_.IsConsistent(), "an unscribbled pool is inconsistent");
  }

 private:
  // The readable bytes just before and just after the region.
  void Snapshot(std::vector<u8>& out) const {
    out.clear();
    for (const u64 start : {u64{pool_.GetBase()} - kNeighbourhood, u64{pool_.GetBase()} + pool_.GetSize()}) {
      if (start >= 0x1'0000'0000 - kNeighbourhood) continue;
      auto bytes = CheckGuestRange(space_, static_cast<u32>(start), kNeighbourhood, GuestAccess::kRead);
      if (bytes) out.insert(out.end(), bytes->begin(), bytes->end());
    }
  }

  void Step() {
    switch (input_.ConsumeIntegralInRange<u8>(0, 7)) {
      case 0:
      case 1: Allocate(); break;
      case 2:
      case 3: Reallocate(); break;
      case 4: FreeLive(); break;
      case 5: FreeAnything(); break;
      case 6: Scribble(); break;
      default: CheckStats(); break;
    }
  }

  u32 RequestSize() {
    return input_.ConsumeBool() ? input_.ConsumeIntegralInRange<u32>(0, 0x100)
                                : input_.ConsumeIntegralInRange<u32>(0, pool_.GetSize() + 0x100);
  }

  void CheckBlock(const u8* p, u32 size, const u8* ignore = nullptr) {
    if (p < region_ + memory::tlsf::kControlSize || p + size > region_ + pool_.GetSize()) {
      fuzz::Fail(fmt::format("a block at offset {:#x} of {:#x} bytes lies outside the region of {:#x} bytes{}",
                             p - region_, size, pool_.GetSize(), scribbled_ ? " (scribbled)" : ""));
    }
    if (scribbled_) return;
    Check(reinterpret_cast<uintptr_t>(p) % 16 == 0, "a block is not 16-byte aligned");
    auto next = live_.lower_bound(p);
    if (next != live_.end() && next->first == ignore) ++next;
    Check(next == live_.end() || p + size <= next->first, "a block overlaps the next live block");
    auto previous = live_.lower_bound(p);
    while (previous != live_.begin()) {
      --previous;
      if (previous->first == ignore) continue;
      Check(previous->first + previous->second.size <= p, "a block overlaps the previous live block");
      break;
    }
  }

  void Fill(u8* p, u32 size) {
    const u8 tag = static_cast<u8>(reinterpret_cast<uintptr_t>(p) / 16 + size);
    std::memset(p, tag, size);
    live_[p] = {size, tag};
  }

  bool Intact(const u8* p, const Live& live) const {
    for (u32 i = 0; i < live.size; ++i) {
      if (p[i] != live.tag) return false;
    }
    return true;
  }

  void Allocate() {
    const u32 size = RequestSize();
    auto* p = static_cast<u8*>(pool_.Allocate(size));
    if (!p) return;
    Check(size != 0, "a zero-size request gave a block");
    CheckBlock(p, size);
    if (!scribbled_) Fill(p, size);
  }

  void Reallocate() {
    const u32 size = RequestSize();
    if (live_.empty() || input_.ConsumeIntegralInRange<u8>(0, 7) == 0) {
      auto* p = static_cast<u8*>(pool_.Reallocate(nullptr, size));
      if (p) {
        CheckBlock(p, size);
        if (!scribbled_) Fill(p, size);
      }
      return;
    }
    auto it = std::next(live_.begin(), input_.ConsumeIntegralInRange<size_t>(0, live_.size() - 1));
    u8* old = const_cast<u8*>(it->first);
    const Live was = it->second;
    auto* p = static_cast<u8*>(pool_.Reallocate(old, size));
    if (!p) {
      if (!scribbled_) Check(Intact(old, was), "a failed reallocation disturbed the old block");
      return;
    }
    if (scribbled_) {
      // The old block's size may have been written over; only the request is owed.
      CheckBlock(p, size, old);
      return;
    }
    const u32 kept = std::max(size, was.size);
    CheckBlock(p, kept, old);
    for (u32 i = 0; i < was.size; ++i) Check(p[i] == was.tag, "a reallocation lost the contents");
    live_.erase(it);
    Fill(p, kept);
  }

  void FreeLive() {
    if (live_.empty()) return;
    auto it = std::next(live_.begin(), input_.ConsumeIntegralInRange<size_t>(0, live_.size() - 1));
    if (!scribbled_) Check(Intact(it->first, it->second), "a live block's contents changed");
    pool_.Free(const_cast<u8*>(it->first));
    live_.erase(it);
  }

  // Any guest address at all, most of them near the region; one that starts no live block is ignored.
  void FreeAnything() {
    const u32 address = input_.ConsumeBool()
                            ? pool_.GetBase() + input_.ConsumeIntegralInRange<u32>(0, pool_.GetSize() + 0x40)
                            : input_.ConsumeIntegral<u32>();
    u8* p = space_.GetVirtualMembase() + address;
    const auto stats = pool_.GetStats();
    pool_.Free(p);
    if (live_.erase(p) || scribbled_) return;
    Check(pool_.GetStats().allocated == stats.allocated, "a free of no live block changed the statistics");
  }

  void Scribble() {
    const u32 offset = input_.ConsumeIntegralInRange<u32>(0, pool_.GetSize() - 1);
    const u32 count = std::min<u32>(input_.ConsumeIntegralInRange<u32>(1, 16), pool_.GetSize() - offset);
    for (u32 i = 0; i < count; ++i) region_[offset + i] = input_.ConsumeIntegral<u8>();
    scribbled_ = true;
  }

  void CheckStats() {
    const bool consistent = pool_.IsConsistent();
    if (scribbled_) return;
    Check(consistent, "an unscribbled pool is inconsistent");
    u64 allocated = 0;
    for (const auto& [p, live] : live_) allocated += pool_.GetPool()->BlockSize(p);
    const auto stats = pool_.GetStats();
    Check(stats.allocated == allocated, "the allocated statistic is not the sum of the live block sizes");
    Check(stats.peak_allocated >= stats.allocated, "the peak is below the allocated bytes");
    Check(stats.allocated <= stats.capacity, "more is allocated than the pool holds");
  }

  FuzzedDataProvider& input_;
  GuestAllocator& pool_;
  GuestAddressSpace& space_;
  u8* const region_;
  std::map<const u8*, Live> live_;
  std::vector<u8> before_;
  bool scribbled_ = false;
};

}  // namespace
}  // namespace kiv::kernel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kiv::kernel;
  FuzzedDataProvider input(data, size);
  const kiv::u32 region = input.ConsumeIntegralInRange<kiv::u32>(0x1000, 0x100000);
  auto pool = GuestAllocator::Create(kiv::fuzz::AddressSpace(), region, 0x10, false, 0x1000, 0, GuestPool::kGuestHeap);
  if (!pool) return 0;  // too small for a pool: refused, as it should be
  Harness(input, **pool).Run();
  return 0;
}
