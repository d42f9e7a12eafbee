#pragma once
// A pool of arbitrary-size guest blocks over one committed guest region, run by a TLSF pool whose
// control structure sits at the start of the region. Blocks are 16-byte aligned; host code gets
// host pointers into the virtual views.
#include <expected>
#include <memory>

#include "base/types.h"
#include "kernel/memory/pool_lock.h"
#include "base/memory/tlsf.h"
#include "kiv/error.h"

namespace kiv::kernel {

class GuestAddressSpace;
class GuestMemory;

enum class GuestPool : u8 { kGuestHeap = 0, kGuestWorkspace = 1, kTitle = 2 };

// "Guest heap in use", "Guest workspace in use", "Title".
const char* GetPoolPlotName(GuestPool pool) noexcept;

class KIV_EXPORT GuestAllocator {
 public:
  class Key {
    friend class GuestAllocator;
    Key() = default;
  };

  struct AllocatorStats {
    u64 capacity;         // region size less the TLSF control structure and pool overhead
    u64 allocated;        // sum of the TLSF block sizes of the live blocks
    u64 peak_allocated;
    u64 largest_request;
    u64 failed_requests;
  };

  // Allocates the region (allocation type `type_bits` | reserve | commit, read-write, top-down) in
  // the heap chosen by (physical, page size) and builds the pool over it. StatusError(0xC0000017)
  // when the region cannot be had or cannot hold a pool; the region is then released again.
  static std::expected<std::unique_ptr<GuestAllocator>, Error> Create(GuestAddressSpace& space, u32 size,
                                                                      u32 alignment, bool physical, u32 page_size,
                                                                      u32 type_bits, GuestPool pool);
  static std::expected<std::unique_ptr<GuestAllocator>, Error> Create(GuestMemory& memory, u32 size,
                                                                      u32 alignment, bool physical, u32 page_size,
                                                                      u32 type_bits, GuestPool pool);

  GuestAllocator(Key, GuestAddressSpace& space, u32 base, u32 size, memory::tlsf::Pool pool, GuestPool kind);
  GuestAllocator(const GuestAllocator&) = delete;
  GuestAllocator& operator=(const GuestAllocator&) = delete;
  // Releases the region, live blocks and all.
  ~GuestAllocator();

  // A 16-byte-aligned block, or null (counted as a failed request); a size of 0 gives null.
  void* Allocate(u32 size);
  // Null allocates; a block already at least `size` bytes comes back unchanged (blocks never
  // shrink); otherwise the contents move to a new block and the old one is freed. When no new block
  // can be had: null, a failed request, and the old block untouched.
  void* Reallocate(void* block, u32 size);
  // Null does nothing. A pointer that is no live block of this pool is logged and ignored.
  void Free(void* block);

  // The usable size of a live block of this pool; 0 for null or anything that is no block's start.
  u64 BlockSize(const void* block) const;

  AllocatorStats GetStats() const;
  // The pool's own consistency check finds nothing wrong.
  bool IsConsistent() const;
  bool Contains(u32 address) const noexcept { return address - base_ < size_; }
  u32 GetBase() const noexcept { return base_; }
  u32 GetSize() const noexcept { return size_; }
  GuestPool GetKind() const noexcept { return kind_; }
  // Our own pool handle over offset-linked metadata, not a stock TLSF handle.
  memory::tlsf::Pool* GetPool() noexcept { return &pool_; }

 private:
  void* AllocateLocked(u32 size);
  void NoteCorruptionLocked(const char* operation);

  GuestAddressSpace& space_;
  u32 base_;
  u32 size_;
  mutable memory::tlsf::Pool pool_;
  GuestPool kind_;
  mutable PoolLock mutex_;
  AllocatorStats stats_;
  bool corruption_reported_ = false;
};

}  // namespace kiv::kernel
