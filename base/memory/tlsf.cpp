#include "base/memory/tlsf.h"

#include <bit>
#include <cstdint>
#include <new>

namespace kiv::memory::tlsf {
namespace {

constexpr u32 kSlIndexCountLog2 = 5;
constexpr u32 kSlIndexCount = 1u << kSlIndexCountLog2;
constexpr u32 kAlignSizeLog2 = 3;
constexpr u32 kFlIndexMax = 32;
constexpr u32 kFlIndexShift = kSlIndexCountLog2 + kAlignSizeLog2;
constexpr u32 kFlIndexCount = kFlIndexMax - kFlIndexShift + 1;
constexpr u64 kSmallBlockSize = u64{1} << kFlIndexShift;

// Block header: the physical predecessor (valid only while it is free), the size with two flag
// bits, and, while the block is free, its two free-list links. The user area starts at the third
// word; the header of the next block begins at the last word of this block's user area.
constexpr u64 kPrevPhysWord = 0;
constexpr u64 kSizeWord = 8;
constexpr u64 kNextFreeWord = 16;
constexpr u64 kPrevFreeWord = 24;
constexpr u64 kHeaderBytes = 32;
constexpr u64 kHeaderOverhead = 8;
constexpr u64 kBlockStartOffset = 16;
constexpr u64 kFreeBit = 1;
constexpr u64 kPrevFreeBit = 2;

// Control structure: the null block (offset 0), the first-level bitmap, the second-level bitmaps
// and the list heads.
constexpr u64 kNullBlock = 0;
constexpr u64 kFlBitmapOffset = kHeaderBytes;
constexpr u64 kSlBitmapOffset = kFlBitmapOffset + 4;
constexpr u64 kListHeadsOffset = (kSlBitmapOffset + 4 * kFlIndexCount + 7) & ~u64{7};
static_assert(kListHeadsOffset + 8 * kFlIndexCount * kSlIndexCount == kControlSize);
static_assert(kHeaderBytes - 8 == kBlockSizeMin);
static_assert(2 * kHeaderOverhead == kPoolOverhead);

constexpr u64 AlignUp(u64 x, u64 align) { return (x + (align - 1)) & ~(align - 1); }
constexpr u64 AlignDown(u64 x, u64 align) { return x - (x & (align - 1)); }
inline u32 Fls(u64 x) { return 63u - static_cast<u32>(std::countl_zero(x)); }  // x != 0

// The size a request occupies: 0 for 0 or for anything TLSF cannot hold.
u64 AdjustRequestSize(u64 size, u64 align) {
  if (size == 0 || size >= kBlockSizeMax) return 0;
  const u64 aligned = AlignUp(size, align);
  return aligned > kBlockSizeMin ? aligned : kBlockSizeMin;
}

// The first list whose every block is at least `size`: round up to the next list boundary.
void MappingSearch(u64 size, u32* fl, u32* sl) {
  if (size >= kSmallBlockSize) size += (u64{1} << (Fls(size) - kSlIndexCountLog2)) - 1;
  MappingInsert(size, fl, sl);
}

}  // namespace

void MappingInsert(u64 size, u32* fl, u32* sl) noexcept {
  if (size < kSmallBlockSize) {
    *fl = 0;
    *sl = static_cast<u32>(size / (kSmallBlockSize / kSlIndexCount));
  } else {
    const u32 f = Fls(size);
    *sl = static_cast<u32>(size >> (f - kSlIndexCountLog2)) ^ kSlIndexCount;
    *fl = f - (kFlIndexShift - 1);
  }
}

// ---- raw access ----

// Unchecked on purpose: every offset passed here comes from a link, a size or a caller's pointer
// that was validated (Link, Next, IsLiveBlock, the merge checks), or lies inside such a block.
template <bool kChecked>
u64& BasicPool<kChecked>::Word(u64 offset) noexcept {
  return *reinterpret_cast<u64*>(base_ + offset);
}

template <bool kChecked>
u32& BasicPool<kChecked>::FirstLevelBitmap() noexcept {
  return *reinterpret_cast<u32*>(base_ + kFlBitmapOffset);
}

template <bool kChecked>
u32& BasicPool<kChecked>::SecondLevelBitmap(u32 fl) noexcept {
  if constexpr (kChecked) {
    if (fl >= kFlIndexCount) {
      corrupted_ = true;
      return scratch_bitmap_;
    }
  }
  return *reinterpret_cast<u32*>(base_ + kSlBitmapOffset + 4 * fl);
}

template <bool kChecked>
u64& BasicPool<kChecked>::ListHead(u32 fl, u32 sl) noexcept {
  if constexpr (kChecked) {
    if (fl >= kFlIndexCount || sl >= kSlIndexCount) {
      corrupted_ = true;
      return scratch_;
    }
  }
  return *reinterpret_cast<u64*>(base_ + kListHeadsOffset + 8 * (u64{fl} * kSlIndexCount + sl));
}

template <bool kChecked>
u64 BasicPool<kChecked>::Size(u64 block) noexcept {
  return Word(block + kSizeWord) & ~(kFreeBit | kPrevFreeBit);
}

template <bool kChecked>
void BasicPool<kChecked>::SetSize(u64 block, u64 size) noexcept {
  u64& word = Word(block + kSizeWord);
  word = size | (word & (kFreeBit | kPrevFreeBit));
}

template <bool kChecked>
bool BasicPool<kChecked>::IsFree(u64 block) noexcept {
  return Word(block + kSizeWord) & kFreeBit;
}

template <bool kChecked>
bool BasicPool<kChecked>::IsPrevFree(u64 block) noexcept {
  return Word(block + kSizeWord) & kPrevFreeBit;
}

template <bool kChecked>
void BasicPool<kChecked>::SetFreeBits(u64 block, bool free) noexcept {
  u64& word = Word(block + kSizeWord);
  word = free ? word | kFreeBit : word & ~kFreeBit;
}

template <bool kChecked>
void BasicPool<kChecked>::SetPrevFreeBit(u64 block, bool free) noexcept {
  u64& word = Word(block + kSizeWord);
  word = free ? word | kPrevFreeBit : word & ~kPrevFreeBit;
}

// A free-list link read from the pool: the null block or the header of a free block, which holds
// at least the minimum block before the sentinel.
template <bool kChecked>
u64 BasicPool<kChecked>::Link(u64 value) noexcept {
  if constexpr (kChecked) {
    if (value != kNullBlock && (value < first_block_ || value > sentinel_ - kHeaderBytes || (value & 7))) {
      corrupted_ = true;
      return kNullBlock;
    }
  }
  return value;
}

// The physically next block; in the checked pool never past the end sentinel.
template <bool kChecked>
u64 BasicPool<kChecked>::Next(u64 block) noexcept {
  const u64 next = block + Size(block) + kHeaderOverhead;
  if constexpr (kChecked) {
    if (next <= block || next > sentinel_ || (next & (kAlignSize - 1))) {
      corrupted_ = true;
      return sentinel_;
    }
  }
  return next;
}

template <bool kChecked>
u64 BasicPool<kChecked>::LinkNext(u64 block) noexcept {
  const u64 next = Next(block);
  Word(next + kPrevPhysWord) = block;
  return next;
}

template <bool kChecked>
u64 BasicPool<kChecked>::BlockOfPointer(const void* pointer) noexcept {
  return static_cast<u64>(static_cast<const u8*>(pointer) - base_) - kBlockStartOffset;
}

template <bool kChecked>
bool BasicPool<kChecked>::IsRecordedLive(u64 block) const noexcept {
  const u64 bit = block / kAlignSize;
  return (live_[bit / 64] >> (bit % 64)) & 1;
}

template <bool kChecked>
void BasicPool<kChecked>::RecordLive(u64 block, bool live) noexcept {
  const u64 bit = block / kAlignSize;
  u64& word = live_[bit / 64];
  word = live ? word | (u64{1} << (bit % 64)) : word & ~(u64{1} << (bit % 64));
}

// Whether a pointer handed back by a caller names a block that is in use: one this pool handed out
// and has not taken back, whose header still holds a size that fits.
template <bool kChecked>
bool BasicPool<kChecked>::IsLiveBlock(u64 block) noexcept {
  if (block < first_block_ || block >= sentinel_ || (block & 7)) return false;
  if (!IsRecordedLive(block) || IsFree(block)) return false;
  const u64 size = Size(block);
  return size >= kBlockSizeMin && !(size & (kAlignSize - 1)) && block + size + kHeaderOverhead <= sentinel_;
}

// ---- free lists ----

template <bool kChecked>
void BasicPool<kChecked>::InsertFree(u64 block, Index index) noexcept {
  u64& head = ListHead(index.fl, index.sl);
  const u64 current = Link(head);
  Word(block + kNextFreeWord) = current;
  Word(block + kPrevFreeWord) = kNullBlock;
  Word(current + kPrevFreeWord) = block;
  head = block;
  FirstLevelBitmap() |= 1u << index.fl;
  SecondLevelBitmap(index.fl) |= 1u << index.sl;
}

template <bool kChecked>
void BasicPool<kChecked>::RemoveFree(u64 block, Index index) noexcept {
  const u64 previous = Link(Word(block + kPrevFreeWord));
  const u64 next = Link(Word(block + kNextFreeWord));
  u64& head = ListHead(index.fl, index.sl);
  if constexpr (kChecked) {
    // Both neighbours must point back at this block, and a block without a predecessor must be
    // the head of its list.
    const bool linked = previous == kNullBlock ? head == block : Word(previous + kNextFreeWord) == block;
    if (!linked || (next != kNullBlock && Word(next + kPrevFreeWord) != block)) corrupted_ = true;
    if (corrupted_) return;
  }
  Word(next + kPrevFreeWord) = previous;
  Word(previous + kNextFreeWord) = next;
  if (head == block) {
    head = next;
    if (next == kNullBlock) {
      u32& sl_map = SecondLevelBitmap(index.fl);
      sl_map &= ~(1u << index.sl);
      if (!sl_map) FirstLevelBitmap() &= ~(1u << index.fl);
    }
  }
}

template <bool kChecked>
void BasicPool<kChecked>::Insert(u64 block) noexcept {
  Index index;
  MappingInsert(Size(block), &index.fl, &index.sl);
  InsertFree(block, index);
}

template <bool kChecked>
void BasicPool<kChecked>::Remove(u64 block) noexcept {
  Index index;
  MappingInsert(Size(block), &index.fl, &index.sl);
  RemoveFree(block, index);
}

template <bool kChecked>
u64 BasicPool<kChecked>::SearchSuitable(Index* index) noexcept {
  u32 sl_map = SecondLevelBitmap(index->fl) & (~0u << index->sl);
  if (!sl_map) {
    const u32 fl_map = index->fl + 1 < 32 ? FirstLevelBitmap() & (~0u << (index->fl + 1)) : 0;
    if (!fl_map) return kNullBlock;
    index->fl = static_cast<u32>(std::countr_zero(fl_map));
    sl_map = SecondLevelBitmap(index->fl);
    if constexpr (kChecked) {
      if (!sl_map) {
        corrupted_ = true;
        return kNullBlock;
      }
    }
  }
  index->sl = static_cast<u32>(std::countr_zero(sl_map));
  const u64 block = Link(ListHead(index->fl, index->sl));
  if constexpr (kChecked) {
    if (block == kNullBlock) corrupted_ = true;
  }
  return block;
}

template <bool kChecked>
u64 BasicPool<kChecked>::LocateFree(u64 size) noexcept {
  if (!size) return kNullBlock;
  Index index;
  MappingSearch(size, &index.fl, &index.sl);
  if (index.fl >= kFlIndexCount) return kNullBlock;  // larger than any pool can hold
  const u64 block = SearchSuitable(&index);
  if (block == kNullBlock) return kNullBlock;
  if constexpr (kChecked) {
    const u64 block_size = Size(block);
    if (corrupted_ || !IsFree(block) || block_size < size || (block_size & (kAlignSize - 1)) ||
        block + block_size + kHeaderOverhead > sentinel_) {
      corrupted_ = true;
      return kNullBlock;
    }
  }
  RemoveFree(block, index);
  return block;
}

// ---- splitting and merging ----

template <bool kChecked>
u64 BasicPool<kChecked>::Split(u64 block, u64 size) noexcept {
  const u64 remaining = block + kBlockStartOffset + size - kHeaderOverhead;
  const u64 remain_size = Size(block) - (size + kHeaderOverhead);
  SetSize(remaining, remain_size);
  SetSize(block, size);
  MarkAsFree(remaining);
  return remaining;
}

template <bool kChecked>
u64 BasicPool<kChecked>::Absorb(u64 previous, u64 block) noexcept {
  Word(previous + kSizeWord) += Size(block) + kHeaderOverhead;
  LinkNext(previous);
  return previous;
}

template <bool kChecked>
u64 BasicPool<kChecked>::MergePrevious(u64 block) noexcept {
  if (!IsPrevFree(block)) return block;
  const u64 previous = Word(block + kPrevPhysWord);
  if constexpr (kChecked) {
    if (previous < first_block_ || previous >= block || (previous & 7) || !IsFree(previous) ||
        Next(previous) != block) {
      corrupted_ = true;
      return block;
    }
  }
  Remove(previous);
  if constexpr (kChecked) {
    if (corrupted_) return block;
  }
  return Absorb(previous, block);
}

template <bool kChecked>
u64 BasicPool<kChecked>::MergeNext(u64 block) noexcept {
  const u64 next = Next(block);
  if (!IsFree(next)) return block;
  if constexpr (kChecked) {
    if (next == sentinel_) {  // the sentinel is never free
      corrupted_ = true;
      return block;
    }
  }
  Remove(next);
  if constexpr (kChecked) {
    if (corrupted_) return block;
  }
  return Absorb(block, next);
}

template <bool kChecked>
void BasicPool<kChecked>::TrimFree(u64 block, u64 size) noexcept {
  if (Size(block) < kHeaderBytes + size) return;
  const u64 remaining = Split(block, size);
  LinkNext(block);
  SetPrevFreeBit(remaining, true);
  Insert(remaining);
}

template <bool kChecked>
u64 BasicPool<kChecked>::TrimFreeLeading(u64 block, u64 size) noexcept {
  if (Size(block) < kHeaderBytes + size) return block;
  const u64 remaining = Split(block, size - kHeaderOverhead);
  SetPrevFreeBit(remaining, true);
  LinkNext(block);
  Insert(block);
  return remaining;
}

template <bool kChecked>
void BasicPool<kChecked>::MarkAsFree(u64 block) noexcept {
  const u64 next = LinkNext(block);
  SetPrevFreeBit(next, true);
  SetFreeBits(block, true);
}

template <bool kChecked>
void BasicPool<kChecked>::MarkAsUsed(u64 block) noexcept {
  const u64 next = Next(block);
  SetPrevFreeBit(next, false);
  SetFreeBits(block, false);
}

// ---- the operations ----

template <bool kChecked>
bool BasicPool<kChecked>::Create(u8* memory, u64 bytes, BasicPool* pool) noexcept {
  if (!memory || (reinterpret_cast<uintptr_t>(memory) & (kAlignSize - 1)) || bytes < kControlSize + kPoolOverhead) {
    return false;
  }
  const u64 pool_bytes = AlignDown(bytes - kControlSize - kPoolOverhead, kAlignSize);
  if (pool_bytes < kBlockSizeMin || pool_bytes > kBlockSizeMax) return false;

  BasicPool p;
  p.base_ = memory;
  p.bytes_ = bytes;
  p.first_block_ = kControlSize - kHeaderOverhead;
  p.sentinel_ = kControlSize + pool_bytes;
  if constexpr (kChecked) {
    p.live_.reset(new (std::nothrow) u64[(p.sentinel_ / kAlignSize + 63) / 64]());
    if (!p.live_) return false;
  }

  // The control structure: an empty null block that links to itself, empty bitmaps and lists.
  p.Word(kNullBlock + kPrevPhysWord) = 0;
  p.Word(kNullBlock + kSizeWord) = 0;
  p.Word(kNullBlock + kNextFreeWord) = kNullBlock;
  p.Word(kNullBlock + kPrevFreeWord) = kNullBlock;
  p.FirstLevelBitmap() = 0;
  for (u32 fl = 0; fl < kFlIndexCount; ++fl) {
    p.SecondLevelBitmap(fl) = 0;
    for (u32 sl = 0; sl < kSlIndexCount; ++sl) p.ListHead(fl, sl) = kNullBlock;
  }

  // One free block over the whole pool, followed by the used zero-size sentinel.
  const u64 block = p.first_block_;
  p.Word(block + kSizeWord) = pool_bytes | kFreeBit;
  p.Insert(block);
  const u64 sentinel = p.LinkNext(block);
  p.Word(sentinel + kSizeWord) = kPrevFreeBit;
  if (p.corrupted_) return false;
  *pool = std::move(p);
  return true;
}

template <bool kChecked>
void* BasicPool<kChecked>::Allocate(u64 alignment, u64 size, u64* block_size) noexcept {
  if constexpr (kChecked) {
    if (corrupted_ || alignment == 0 || (alignment & (alignment - 1))) return nullptr;
  }
  const u64 adjust = AdjustRequestSize(size, kAlignSize);
  if (!adjust) return nullptr;
  const u64 gap_minimum = kHeaderBytes;
  const u64 size_with_gap = AdjustRequestSize(adjust + alignment + gap_minimum, alignment);
  const u64 aligned_size = alignment <= kAlignSize ? adjust : size_with_gap;
  if (!aligned_size) return nullptr;

  u64 block = LocateFree(aligned_size);
  if (block == kNullBlock) return nullptr;

  const uintptr_t base = reinterpret_cast<uintptr_t>(base_);
  const u64 user = base + block + kBlockStartOffset;
  u64 aligned = AlignUp(user, alignment);
  u64 gap = aligned - user;
  // A leading gap must hold a free block of its own.
  if (gap && gap < gap_minimum) {
    const u64 gap_remain = gap_minimum - gap;
    const u64 offset = gap_remain > alignment ? gap_remain : alignment;
    aligned = AlignUp(aligned + offset, alignment);
    gap = aligned - user;
  }
  if (gap) block = TrimFreeLeading(block, gap);
  TrimFree(block, adjust);
  MarkAsUsed(block);
  if constexpr (kChecked) {
    if (corrupted_) return nullptr;
    RecordLive(block, true);
  }
  if (block_size) *block_size = Size(block);
  return base_ + block + kBlockStartOffset;
}

template <bool kChecked>
bool BasicPool<kChecked>::Free(void* pointer, u64* freed_size) noexcept {
  if (!pointer) return true;
  const u64 block = BlockOfPointer(pointer);
  if constexpr (kChecked) {
    if (corrupted_ || !IsLiveBlock(block)) return false;
    RecordLive(block, false);
  }
  if (freed_size) *freed_size = Size(block);
  MarkAsFree(block);
  u64 merged = MergePrevious(block);
  merged = MergeNext(merged);
  Insert(merged);
  if constexpr (kChecked) {
    return !corrupted_;
  }
  return true;
}

template <bool kChecked>
u64 BasicPool<kChecked>::BlockSize(const void* pointer) noexcept {
  if (!pointer) return 0;
  const u64 block = BlockOfPointer(pointer);
  if constexpr (kChecked) {
    if (!IsLiveBlock(block)) return 0;
  }
  return Size(block);
}

template <bool kChecked>
int BasicPool<kChecked>::Check() noexcept {
  int status = 0;
  auto insist = [&status](bool ok) { status -= ok ? 0 : 1; };
  // Bound every walk by the most blocks the pool can hold, so a cycle ends the check.
  const u64 max_blocks = (sentinel_ - first_block_) / kHeaderOverhead + 1;
  const bool was_corrupted = corrupted_;

  // The free lists and bitmaps agree, and every listed block is free, merged and in its class.
  u64 listed = 0;
  for (u32 i = 0; i < kFlIndexCount; ++i) {
    for (u32 j = 0; j < kSlIndexCount; ++j) {
      const bool fl_map = FirstLevelBitmap() & (1u << i);
      const u32 sl_list = SecondLevelBitmap(i);
      const bool sl_map = sl_list & (1u << j);
      u64 block = Link(ListHead(i, j));
      if (!fl_map) insist(!sl_map);
      if (!sl_map) {
        insist(block == kNullBlock);
        continue;
      }
      insist(sl_list != 0);
      insist(block != kNullBlock);
      while (block != kNullBlock && status == 0 && !corrupted_) {
        if (++listed > max_blocks) {
          insist(false);
          break;
        }
        insist(IsFree(block));
        insist(!IsPrevFree(block));
        const u64 next = Next(block);
        insist(!IsFree(next));
        insist(IsPrevFree(next));
        insist(Size(block) >= kBlockSizeMin);
        u32 fli, sli;
        MappingInsert(Size(block), &fli, &sli);
        insist(fli == i && sli == j);
        block = Link(Word(block + kNextFreeWord));
      }
    }
  }

  // The physical chain: each block's prev-free bit matches its predecessor, and the chain ends at
  // the sentinel.
  u64 block = first_block_;
  bool previous_free = false;
  for (u64 n = 0; status == 0 && !corrupted_; ++n) {
    if (n > max_blocks) {
      insist(false);
      break;
    }
    insist(IsPrevFree(block) == previous_free);
    if (Size(block) == 0) {
      insist(block == sentinel_);
      break;
    }
    previous_free = IsFree(block);
    block = Next(block);
  }

  if (corrupted_ && status == 0) status = -1;
  if constexpr (kChecked) {
    // A check only reads; it marks nothing that was not marked before.
    corrupted_ = was_corrupted;
  }
  return status;
}

template class BasicPool<true>;
template class BasicPool<false>;

}  // namespace kiv::memory::tlsf
