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

  // A block of `size` bytes (0 counts as 1) behind a 16-byte header, zeroed when asked; 0 when no
  // segment and no new one can hold it, or when size and header do not fit 32 bits.
  u32 Allocate(u32 size, bool zero);
  // Frees a live block; anything else is logged and left alone.
  void Free(u32 address);
  // The size asked for a live block; 0xFFFFFFFF for anything else.
  u32 BlockSize(u32 address);
  // Resizes a live block in its segment or moves it; an address that is no block gets a new block.
  // 0 when no block can be had, the old one then unchanged.
  u32 Reallocate(u32 address, u32 size, bool zero);

  size_t GetSegmentCount() const;
  // The segments' regions, oldest first: {guest base, size}.
  std::vector<std::pair<u32, u32>> GetSegmentRanges() const;
  u32 GetFirstSegmentSize() const;
  GuestAddressSpace* GetAddressSpace() const;

 private:
  // Adds one segment of at least 4 MiB, rounded up to 16 bytes; `mutex_` is held.
  bool AddSegment(u32 bytes);
  u32 AllocateLocked(u32 size, bool zero);
  // The segment holding a live block that starts at `address` (the header 16 bytes before it).
  GuestAllocator* FindBlockLocked(u32 address) const;
  void LogFailureLocked(u32 size, bool grew) const;

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<GuestAllocator>> segments_;
  u8* membase_ = nullptr;
  u32 first_segment_size_ = 0;
  GuestAddressSpace* space_ = nullptr;
};

// The heap of the process runtime's title state, first segment of `megabytes` MiB. False when no
// runtime is registered or the heap cannot be set up.
bool InitializeShimHeap(u32 megabytes, GuestAddressSpace* space);
// Empties the process runtime's heap, when there is one.
void ShutdownShimHeap();

}  // namespace kiv::kernel
