/*
 * Serves blocks from one committed read/write region of guest memory through a TLSF pool built at
 * the region's start. Create takes the region from a page heap and hands it to the allocator,
 * whose destructor releases it. Allocation, reallocation and free run under one mutex, so the pool
 * and the usage statistics change together.
 */
#include "kernel/memory/guest_allocator.h"

#include <algorithm>
#include <cstring>

#include "base/status.h"
#include "kernel/log_categories.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/guest_memory.h"

namespace kiv::kernel {
namespace {

constexpr u32 kNoMemory = 0xC0000017;
constexpr u64 kBlockAlignment = 16;

}  // namespace

const char* GetPoolPlotName(GuestPool pool) noexcept {
  switch (pool) {
    case GuestPool::kGuestHeap:
      return "Guest heap in use";
    case GuestPool::kGuestWorkspace:
      return "Guest workspace in use";
    case GuestPool::kTitle:
      return "Title";
  }
  // Reached only by a value outside the enumerators handled above.
  return "Title";
}

std::expected<std::unique_ptr<GuestAllocator>, Error> GuestAllocator::Create(GuestAddressSpace& space, u32 size,
                                                                             u32 alignment, bool physical,
                                                                             u32 page_size, u32 type_bits,
                                                                             GuestPool pool) {
  BaseHeap* heap = space.LookupHeapByType(physical, page_size);
  u32 base = 0;
  if (!heap || !heap->Alloc(size, alignment, type_bits | kAllocReserve | kAllocCommit, kProtectRead | kProtectWrite,
                            true, &base)) {
    return std::unexpected(StatusError(kNoMemory));
  }
  // The minimum size is tested before the subtraction, which would otherwise wrap for a small
  // region and compare a huge number with the block limit.
  const bool fits = base % memory::tlsf::kAlignSize == 0 && size >= memory::tlsf::kControlSize + memory::tlsf::kPoolOverhead + memory::tlsf::kBlockSizeMin &&
                    size - memory::tlsf::kControlSize - memory::tlsf::kPoolOverhead <= memory::tlsf::kBlockSizeMax;
  memory::tlsf::Pool tlsf_pool;
  if (!fits || !memory::tlsf::Pool::Create(space.GetVirtualMembase() + base, size, &tlsf_pool)) {
    // No allocator owns the region yet, so it has to go back to the heap here or it would stay
    // allocated.
    heap->Release(base);
    return std::unexpected(StatusError(kNoMemory));
  }
  return std::make_unique<GuestAllocator>(Key{}, space, base, size, std::move(tlsf_pool), pool);
}

std::expected<std::unique_ptr<GuestAllocator>, Error> GuestAllocator::Create(GuestMemory& memory, u32 size,
                                                                             u32 alignment, bool physical,
                                                                             u32 page_size, u32 type_bits,
                                                                             GuestPool pool) {
  return Create(memory.GetAddressSpace(), size, alignment, physical, page_size, type_bits, pool);
}

// Relies on Create's size check: the first statistic is the region size less the pool's control
// structure and overhead, which must not go below zero.
GuestAllocator::GuestAllocator(Key, GuestAddressSpace& space, u32 base, u32 size, memory::tlsf::Pool pool,
                               GuestPool kind)
    : space_(space),
      base_(base),
      size_(size),
      pool_(std::move(pool)),
      kind_(kind),
      stats_{u64{size} - memory::tlsf::kControlSize - memory::tlsf::kPoolOverhead, 0, 0, 0, 0} {}

GuestAllocator::~GuestAllocator() {
  if (BaseHeap* heap = space_.LookupHeap(base_)) heap->Release(base_);
}

// Expects mutex_ to be held; the flag limits the report to one log line per allocator.
void GuestAllocator::NoteCorruptionLocked(const char* operation) {
  // The title has written over the pool's metadata; from here on the pool serves nothing.
  if (corruption_reported_) return;
  corruption_reported_ = true;
  log::Write(g_system_log, log::kError, "GuestAllocator pool at {:08X} is corrupted ({}); it serves no more blocks",
             base_, operation);
}

void* GuestAllocator::AllocateLocked(u32 size) {
  u64 block_size = 0;
  void* block = pool_.Allocate(kBlockAlignment, size, &block_size);
  if (!block) [[unlikely]] {
    ++stats_.failed_requests;
    if (pool_.corrupted()) NoteCorruptionLocked("allocate");
    return nullptr;
  }
  // Charges the size the pool reports, not the size requested, to match what Free later subtracts.
  stats_.allocated += block_size;
  stats_.peak_allocated = std::max(stats_.peak_allocated, stats_.allocated);
  return block;
}

void* GuestAllocator::Allocate(u32 size) {
  std::lock_guard lock(mutex_);
  // Recorded before the attempt, so a request that fails still counts.
  stats_.largest_request = std::max<u64>(stats_.largest_request, size);
  return AllocateLocked(size);
}

void* GuestAllocator::Reallocate(void* block, u32 size) {
  // Delegated before locking because Allocate takes mutex_ itself.
  if (!block) return Allocate(size);
  std::lock_guard lock(mutex_);
  stats_.largest_request = std::max<u64>(stats_.largest_request, size);
  const u64 old_size = pool_.BlockSize(block);
  // Blocks never shrink: a 64-byte block asked to become 40 bytes, or 0, comes back unchanged and
  // the statistics keep counting 64.
  if (old_size >= size) return block;
  u64 new_size = 0;
  void* moved = pool_.Allocate(kBlockAlignment, size, &new_size);
  // On failure the old block is neither freed nor changed, so the caller still owns it.
  if (!moved) {
    ++stats_.failed_requests;
    if (pool_.corrupted()) NoteCorruptionLocked("reallocate");
    return nullptr;
  }
  // The new block is larger than old_size here, so copying the whole old block fits.
  std::memcpy(moved, block, old_size);
  // Only the net growth is charged: with 1000 bytes in use, moving from a 64-byte to a 128-byte
  // block gives 1064, and the peak ignores that both blocks were briefly held.
  stats_.allocated += new_size - old_size;
  if (!pool_.Free(block) && pool_.corrupted()) NoteCorruptionLocked("reallocate");
  stats_.peak_allocated = std::max(stats_.peak_allocated, stats_.allocated);
  return moved;
}

void GuestAllocator::Free(void* block) {
  if (!block) return;
  std::lock_guard lock(mutex_);
  u64 size = 0;
  if (!pool_.Free(block, &size)) [[unlikely]] {
    if (pool_.corrupted()) {
      NoteCorruptionLocked("free");
    } else {
      log::Write(g_system_log, log::kWarning, "GuestAllocator free of {:08X} is no live block of the pool at {:08X}, ignored",
                 space_.HostToGuestVirtual(block), base_);
    }
    // Returns before the subtraction, so a rejected free leaves the usage count alone.
    return;
  }
  stats_.allocated -= size;
}

u64 GuestAllocator::BlockSize(const void* block) const {
  if (!block) return 0;
  std::lock_guard lock(mutex_);
  return pool_.BlockSize(block);
}

GuestAllocator::AllocatorStats GuestAllocator::GetStats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

bool GuestAllocator::IsConsistent() const {
  std::lock_guard lock(mutex_);
  return !pool_.corrupted() && pool_.Check() == 0;
}

}  // namespace kiv::kernel
