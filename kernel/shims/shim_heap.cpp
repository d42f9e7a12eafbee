/*
 * Keeps the list of segments the heap allocates from: sets it up with one, adds more and releases
 * them. Initialize stores the space and its membase before the first segment, because AddSegment
 * allocates from that space and the block code uses the membase to turn host pointers into guest
 * addresses. One mutex guards the list, and AddSegment does not take it, so that growth can run
 * under a lock already held.
 */
#include "kernel/shims/shim_heap.h"

#include "base/log.h"
#include "kernel/log_categories.h"
#include "kernel/memory/address_space.h"
#include "kernel/title_runtime.h"

namespace kiv::kernel {
namespace {

// 0x400001 becomes 0x400010. Above 0xFFFFFFF0 the added 15 would wrap and give 0, so such sizes
// are clamped instead.
constexpr u32 RoundUp16(u32 size) noexcept { return size > 0xFFFFFFF0u ? 0xFFFFFFF0u : (size + 15u) & ~15u; }

}  // namespace

bool ShimHeap::Initialize(u32 first_size_bytes, GuestAddressSpace* space) {
  space_ = space;
  if (!space) {
    log::Write(g_kernel_log, log::kError, "shim_heap: memory is null");
    return false;
  }
  membase_ = space->GetVirtualMembase();
  if (!membase_) {
    log::Write(g_kernel_log, log::kError, "shim_heap: virtual_membase is null");
    return false;
  }
  // Kept beyond this call: AllocateLocked takes it as one of the lower bounds for each growth.
  first_segment_size_ = first_size_bytes <= kMinimumSegmentSize ? kMinimumSegmentSize : RoundUp16(first_size_bytes);

  std::lock_guard lock(mutex_);
  // Guest addresses handed out earlier become invalid here, and if the new segment fails the heap
  // is left with none.
  segments_.clear();
  const bool added = AddSegment(first_segment_size_);
  if (added && g_kernel_log.IsEnabled(log::kDetail)) {
    u64 capacity = 0;
    for (const auto& segment : segments_) capacity += segment->GetStats().capacity;
    log::Write(g_kernel_log, log::kDetail, "shim_heap: initialized with {} segment(s), capacity={}MB", segments_.size(),
               capacity >> 20);
  }
  return added;
}

bool ShimHeap::AddSegment(u32 bytes) {
  if (!space_) {
    log::Write(g_kernel_log, log::kError, "shim_heap: kernel memory is null during segment allocation");
    return false;
  }
  const u32 size = RoundUp16(bytes < kMinimumSegmentSize ? kMinimumSegmentSize : bytes);
  auto segment = GuestAllocator::Create(*space_, size, 16, false, 4096, 0, GuestPool::kGuestHeap);
  if (!segment) {
    log::Write(g_kernel_log, log::kError, "shim_heap: segment allocation of {} bytes failed", size);
    return false;
  }
  const u32 base = (*segment)->GetBase();
  log::Write(g_kernel_log, log::kDetail, "shim_heap: added segment guest=0x{:08X}-0x{:08X} size={}MB", base,
             base + size, size >> 20);
  // Goes to the back, which keeps the list oldest first and lets AllocateLocked find the new
  // segment as back().
  segments_.push_back(std::move(*segment));
  return true;
}

void ShimHeap::Reset() {
  std::lock_guard lock(mutex_);
  // The space and membase remain set, so an allocation made after this would add a segment again.
  segments_.clear();
}

size_t ShimHeap::GetSegmentCount() const {
  std::lock_guard lock(mutex_);
  return segments_.size();
}

std::vector<std::pair<u32, u32>> ShimHeap::GetSegmentRanges() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<u32, u32>> ranges;
  ranges.reserve(segments_.size());
  for (const auto& segment : segments_) ranges.emplace_back(segment->GetBase(), segment->GetSize());
  return ranges;
}

u32 ShimHeap::GetFirstSegmentSize() const {
  std::lock_guard lock(mutex_);
  return first_segment_size_;
}

GuestAddressSpace* ShimHeap::GetAddressSpace() const {
  std::lock_guard lock(mutex_);
  return space_;
}

bool InitializeShimHeap(u32 megabytes, GuestAddressSpace* space) {
  TitleRuntime* runtime = GetProcessRuntime();
  if (!runtime) {
    log::Write(g_kernel_log, log::kError, "shim_heap: no runtime is set up");
    return false;
  }
  // The shift is 32 bits wide, so `megabytes` must be below 4096; 256 gives 0x10000000 bytes.
  return runtime->GetState().GetShimHeap().Initialize(megabytes << 20, space);
}

}  // namespace kiv::kernel
