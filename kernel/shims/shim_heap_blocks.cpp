// The shim heap's blocks: a 16-byte header {size asked, in host byte order; 0} in front of each, first
// fit over the segments oldest first, one growth and one retry in the newest segment. Frees, sizes
// and resizes take only the start of a live block, as the segment's checked pool tells it: the header
// is guest memory a title can overwrite.
#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "kernel/log_categories.h"
#include "kernel/memory/guest_allocator.h"
#include "kernel/shims/shim_heap.h"
#include "kernel/title_runtime.h"

namespace kiv::kernel {
namespace {

// Equals sizeof(BlockHeader), so the data begins right after the two fields.
constexpr u32 kHeaderBytes = 16;
// 0xFFFFFFEF + 16 is 0xFFFFFFFF; one byte more would wrap to 0.
constexpr u32 kLargestRequest = 0xFFFFFFEF;  // size + header still fits 32 bits
constexpr u64 kGrowthFloor = 0x4000000;      // 64 MiB

struct BlockHeader {
  u64 size;
  u64 reserved;
};

}  // namespace

// Does nothing but take the lock. The mutex is not recursive, so Reallocate, which already holds
// it, calls AllocateLocked directly.
u32 ShimHeap::Allocate(u32 size, bool zero) {
  std::lock_guard lock(mutex_);
  return AllocateLocked(size, zero);
}

u32 ShimHeap::AllocateLocked(u32 size, bool zero) {
  if (size > kLargestRequest) return 0;
  if (size == 0) size = 1;
  // Tries one segment: writes the header and returns the guest address just past it. 0 can mean
  // failure because the data lies at least 16 bytes above the membase.
  auto place = [&](GuestAllocator& segment) -> u32 {
    void* block = segment.Allocate(size + kHeaderBytes);
    if (block == nullptr) return 0;
    const BlockHeader header{size, 0};
    std::memcpy(block, &header, sizeof header);
    u8* data = static_cast<u8*>(block) + kHeaderBytes;
    if (zero) std::memset(data, 0, size);
    return static_cast<u32>(data - membase_);
  };
  for (const auto& segment : segments_) {
    if (const u32 address = place(*segment)) return address;
  }
  // The last term is size + 32 rounded up to 16, room for the header and some slack: 0x5000000
  // gives 0x5000020. A heap that began with 4 MiB grows by 64 MiB for a small request, one that
  // began with 256 MiB by 256 MiB. The sum is done in 64 bits because a size near the limit would
  // wrap in 32.
  const u64 wanted = std::max<u64>({first_segment_size_, kGrowthFloor, (u64{size} + 47) & ~u64{15}});
  const bool grew = AddSegment(static_cast<u32>(std::min<u64>(wanted, 0xFFFFFFF0u)));
  if (grew) {
    // The older segments have just refused this size under the same lock, so only the new one is
    // tried.
    if (const u32 address = place(*segments_.back())) return address;
  }
  LogFailureLocked(size, grew);
  return 0;
}

void ShimHeap::LogFailureLocked(u32 size, bool grew) const {
  if (!g_kernel_log.IsEnabled(log::kWarning)) return;
  u64 capacity = 0, allocated = 0, failed = 0;
  for (const auto& segment : segments_) {
    const auto stats = segment->GetStats();
    capacity += stats.capacity;
    allocated += stats.allocated;
    failed += stats.failed_requests;
  }
  // Unsigned subtraction would wrap to a huge number if the allocated total exceeded the capacity.
  const u64 free = capacity > allocated ? capacity - allocated : 0;
  if (grew) {
    log::Write(g_kernel_log, log::kWarning,
               "kivshim_RtlAllocateHeap: allocation failed after growth for {} bytes (segments={}, capacity={}MB, "
               "allocated={}MB, free={}MB, oom_count={})",
               size, segments_.size(), capacity >> 20, allocated >> 20, free >> 20, failed);
    return;
  }
  // Walks the segments' consistency checks only when no segment could be added.
  const bool invariants_ok =
      std::all_of(segments_.begin(), segments_.end(), [](const auto& segment) { return segment->IsConsistent(); });
  log::Write(g_kernel_log, log::kWarning,
             "kivshim_RtlAllocateHeap: Allocate({}) failed (segments={}, capacity={}MB, allocated={}MB, free={}MB, "
             "oom_count={}, invariants_ok={})",
             size, segments_.size(), capacity >> 20, allocated >> 20, free >> 20, failed, invariants_ok);
}

// The first segment that contains the address decides; the search does not go on after it.
GuestAllocator* ShimHeap::FindBlockLocked(u32 address) const {
  for (const auto& segment : segments_) {
    if (!segment->Contains(address)) continue;
    // Closer than 16 bytes to the base there is no room for a header, and stepping back would
    // leave the segment.
    if (address - segment->GetBase() < kHeaderBytes) return nullptr;
    // The pool's own size for the block serves as the test for life: 0 means no live block starts
    // there.
    return segment->BlockSize(membase_ + address - kHeaderBytes) != 0 ? segment.get() : nullptr;
  }
  return nullptr;
}

void ShimHeap::Free(u32 address) {
  if (address == 0) return;
  std::lock_guard lock(mutex_);
  for (const auto& segment : segments_) {
    if (!segment->Contains(address)) continue;
    // Leaves the loop for the warning below, the same end as an address outside all segments.
    if (address - segment->GetBase() < kHeaderBytes) break;
    // The checked pool logs and ignores what is no live block (an interior pointer, a second free).
    segment->Free(membase_ + address - kHeaderBytes);
    return;
  }
  log::Write(g_kernel_log, log::kWarning, "kivshim_RtlFreeHeap: skipping OOB ptr 0x{:08X}", address);
}

u32 ShimHeap::BlockSize(u32 address) {
  // No real size can equal this marker, since requests stop at 0xFFFFFFEF.
  if (address == 0) return 0xFFFFFFFF;
  std::lock_guard lock(mutex_);
  if (FindBlockLocked(address) == nullptr) return 0xFFFFFFFF;
  BlockHeader header;
  std::memcpy(&header, membase_ + address - kHeaderBytes, sizeof header);
  return static_cast<u32>(header.size);
}

// Tries the cheapest way first: resize within the segment, then allocate, copy and free. Address 0
// acts as a plain allocation.
u32 ShimHeap::Reallocate(u32 address, u32 size, bool zero) {
  std::lock_guard lock(mutex_);
  if (address == 0) return AllocateLocked(size, zero);
  if (size > kLargestRequest) return 0;
  if (size == 0) size = 1;
  GuestAllocator* segment = FindBlockLocked(address);
  if (segment == nullptr) {
    log::Write(g_kernel_log, log::kWarning, "kivshim_RtlReAllocateHeap: OOB ptr 0x{:08X}, treating as new alloc({})",
               address, size);
    return AllocateLocked(size, zero);
  }
  u8* old_block = membase_ + address - kHeaderBytes;
  BlockHeader header;
  std::memcpy(&header, old_block, sizeof header);
  // The header is the title's to overwrite: never trust it past the block it sits in.
  const u32 old = static_cast<u32>(std::min<u64>(header.size, segment->BlockSize(old_block) - kHeaderBytes));
  // On success the result is used in place of old_block, since the resized block need not start
  // where the old one did.
  if (void* resized = segment->Reallocate(old_block, size + kHeaderBytes)) {
    header.size = size;
    std::memcpy(resized, &header, sizeof header);
    u8* data = static_cast<u8*>(resized) + kHeaderBytes;
    // With 100 bytes before and 160 asked, bytes 100 to 159 are cleared; a shrink clears nothing.
    if (zero && size > old) std::memset(data + old, 0, size - old);
    return static_cast<u32>(data - membase_);
  }
  // Not zeroed here, as the copy would overwrite most of it; only the tail is cleared below. This
  // call may grow `segments_`, but `segment` stays valid because the vector holds owning pointers,
  // not the allocators themselves.
  const u32 moved = AllocateLocked(size, false);
  if (moved == 0) {
    log::Write(g_kernel_log, log::kWarning, "kivshim_RtlReAllocateHeap: Reallocate({}) failed", size);
    return 0;
  }
  std::memcpy(membase_ + moved, membase_ + address, std::min(size, old));
  if (zero && size > old) std::memset(membase_ + moved + old, 0, size - old);
  // Freed last, after the copy has read it; the failure return above therefore leaves the old
  // block intact.
  segment->Free(old_block);
  return moved;
}

void ShutdownShimHeap() {
  if (TitleRuntime* runtime = GetProcessRuntime()) runtime->GetState().GetShimHeap().Reset();
}

}  // namespace kiv::kernel
