#pragma once
// The heap behind the title's kivshim_ heap functions: a growing list of segments, each a guest
// allocator over its own region of the 4 KiB-page virtual heap. One heap per title state; the load
// sets it up when the translated image asks for it and the teardown empties it while the address
// space still exists.
#include <memory>
#include <mutex>
#include <vector>

#include "base/types.h"
#include "kernel/memory/guest_allocator.h"

namespace kiv::kernel {

class GuestAddressSpace;

class ShimHeap {
 public:
  static constexpr u32 kMinimumSegmentSize = 0x400000;  // 4 MiB

  ShimHeap() = default;
  ShimHeap(const ShimHeap&) = delete;
  ShimHeap& operator=(const ShimHeap&) = delete;

  // Replaces every segment with one first segment of at least 4 MiB over `space`. False, with the
  // reason logged on "kernel", when there is no space, no membase or no region.
  bool Initialize(u32 first_size_bytes, GuestAddressSpace* space);
  // Releases every segment; the membase, the space and the first segment's size stay.
  void Reset();

  size_t GetSegmentCount() const;
  // The segments' regions, oldest first: {guest base, size}.
  std::vector<std::pair<u32, u32>> GetSegmentRanges() const;
  u32 GetFirstSegmentSize() const;
  GuestAddressSpace* GetAddressSpace() const;

 private:
  // Adds one segment of at least 4 MiB, rounded up to 16 bytes; `mutex_` is held.
  bool AddSegment(u32 bytes);

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<GuestAllocator>> segments_;
  u8* membase_ = nullptr;
  u32 first_segment_size_ = 0;
  GuestAddressSpace* space_ = nullptr;
};

// The heap of the process runtime's title state, first segment of `megabytes` MiB. False when no
// runtime is registered or the heap cannot be set up.
bool InitializeShimHeap(u32 megabytes, GuestAddressSpace* space);

}  // namespace kiv::kernel
