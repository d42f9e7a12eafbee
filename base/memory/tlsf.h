#pragma once
// Two-level segregated fit (TLSF 3.1) over one block of memory, in the 64-bit configuration: 8-byte
// alignment, 25 first-level classes of 32 second-level lists each, blocks up to 4 GiB. Allocation
// and release are O(1): a bitmap search finds a free list whose every block fits, blocks split on
// allocation and merge with free neighbours on release.
//
// The control structure and every block header live inside the memory they manage, which here is
// guest memory that the title can write. So that no host pointer ever sits there, each link keeps
// TLSF's 8-byte slot but holds an offset from the start of the memory; the control structure comes
// first, so its null block is offset 0 and the layout (and every address handed out) is the one
// stock TLSF gives. The checked pool validates every link, size and bitmap index before use: a pool
// that a title has scribbled over makes its operations fail and marks it corrupted instead of
// reading or writing outside its memory. Since the title can also write a header that looks like a
// block's, the checked pool keeps its own record of the blocks it handed out in host memory (one bit
// per 8-byte offset): a free or size query of anything else is refused however the bytes look. The
// unchecked pool is the same code without the checks, kept as the baseline that benchmarks compare
// against.
#include <cstddef>
#include <memory>

#include "base/types.h"

namespace kiv::memory::tlsf {

inline constexpr u64 kControlSize = 0x1988;     // the control structure at the start of the memory
inline constexpr u64 kAlignSize = 8;            // every block is 8-byte aligned
inline constexpr u64 kBlockSizeMin = 0x18;
inline constexpr u64 kBlockSizeMax = u64{1} << 32;
inline constexpr u64 kPoolOverhead = 0x10;      // the first header's size field and the end sentinel

// A pool handle: our own, over offset-linked metadata; not a stock TLSF handle.
template <bool kChecked>
class BasicPool {
 public:
  BasicPool() = default;

  // Builds the control structure at `memory` and one pool over the rest of the `bytes` (TLSF's
  // create-with-pool). False when the memory is misaligned or too small or large for a pool, or when
  // the checked pool's record of live blocks cannot be had.
  static bool Create(u8* memory, u64 bytes, BasicPool* pool) noexcept;

  // A block of at least `size` bytes whose address is a multiple of `alignment` (a power of two),
  // or null; `block_size`, when given, receives its usable size. A size of 0 gives null, as TLSF's
  // plain allocation does.
  void* Allocate(u64 alignment, u64 size, u64* block_size = nullptr) noexcept;
  // Returns a block; `freed_size`, when given, receives its usable size. False (and nothing done)
  // when the checked pool finds that the pointer is no live block or that the pool is corrupted.
  bool Free(void* pointer, u64* freed_size = nullptr) noexcept;
  // The usable size of a live block; 0 for null or, in the checked pool, for no block.
  u64 BlockSize(const void* pointer) noexcept;
  // TLSF's consistency checks of the free lists and of the physical block chain: 0 when the pool is
  // consistent, else the negated number of problems found.
  int Check() noexcept;

  bool corrupted() const noexcept { return corrupted_; }
  u8* memory() const noexcept { return base_; }
  u64 bytes() const noexcept { return bytes_; }

 private:
  struct Index {
    u32 fl;
    u32 sl;
  };

  u64& Word(u64 offset) noexcept;
  u32& FirstLevelBitmap() noexcept;
  u32& SecondLevelBitmap(u32 fl) noexcept;
  u64& ListHead(u32 fl, u32 sl) noexcept;

  u64 Size(u64 block) noexcept;
  void SetSize(u64 block, u64 size) noexcept;
  bool IsFree(u64 block) noexcept;
  bool IsPrevFree(u64 block) noexcept;
  void SetFreeBits(u64 block, bool free) noexcept;
  void SetPrevFreeBit(u64 block, bool free) noexcept;
  u64 Link(u64 value) noexcept;
  u64 Next(u64 block) noexcept;
  u64 LinkNext(u64 block) noexcept;
  u64 BlockOfPointer(const void* pointer) noexcept;
  bool IsLiveBlock(u64 block) noexcept;
  bool IsRecordedLive(u64 block) const noexcept;
  void RecordLive(u64 block, bool live) noexcept;

  void InsertFree(u64 block, Index index) noexcept;
  void RemoveFree(u64 block, Index index) noexcept;
  void Insert(u64 block) noexcept;
  void Remove(u64 block) noexcept;
  u64 SearchSuitable(Index* index) noexcept;
  u64 LocateFree(u64 size) noexcept;
  u64 Split(u64 block, u64 size) noexcept;
  u64 Absorb(u64 previous, u64 block) noexcept;
  u64 MergePrevious(u64 block) noexcept;
  u64 MergeNext(u64 block) noexcept;
  void TrimFree(u64 block, u64 size) noexcept;
  u64 TrimFreeLeading(u64 block, u64 size) noexcept;
  void MarkAsFree(u64 block) noexcept;
  void MarkAsUsed(u64 block) noexcept;

  u8* base_ = nullptr;
  u64 bytes_ = 0;
  u64 first_block_ = 0;  // header of the pool's first block (its link slot is the control's last word)
  u64 sentinel_ = 0;     // header of the zero-size used block that ends the pool
  bool corrupted_ = false;
  u64 scratch_ = 0;      // absorb the access of an index that failed its check
  u32 scratch_bitmap_ = 0;
  std::unique_ptr<u64[]> live_;  // checked pool: bit (block offset / 8) set while the block is handed out
};

using Pool = BasicPool<true>;
using UncheckedPool = BasicPool<false>;

// TLSF's size-class mapping, exposed for tests: the list a free block of this size is kept in.
void MappingInsert(u64 size, u32* fl, u32* sl) noexcept;

}  // namespace kiv::memory::tlsf
