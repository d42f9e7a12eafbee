/*
 * Indexes free blocks twice, by offset for merging and by size for best fit, and live blocks once
 * by offset. InsertFree and EraseFree keep the two free indexes matched.
 */
#include "kernel/memory/workspace_block_map.h"

namespace kiv::kernel {

WorkspaceBlockMap::WorkspaceBlockMap(u32 size) : capacity_(size & ~(kGranule - 1)) {
  if (capacity_) InsertFree(0, capacity_);
}

std::optional<u32> WorkspaceBlockMap::Allocate(u32 size) {
  // The capacity test comes first, so the rounding below cannot overflow.
  if (size > capacity_) return std::nullopt;
  size = (size + kGranule - 1) & ~(kGranule - 1);
  // Offset 0 sorts first among equal sizes, so this finds the smallest sufficient block at its
  // lowest offset.
  auto fit = free_by_size_.lower_bound({size, 0});
  if (fit == free_by_size_.end()) return std::nullopt;
  // Copies the pair, because EraseFree destroys the set entry.
  const auto [block_size, offset] = *fit;
  EraseFree(free_by_offset_.find(offset));
  if (block_size > size) InsertFree(offset + size, block_size - size);
  live_by_offset_.emplace(offset, size);
  allocated_ += size;
  return offset;
}

bool WorkspaceBlockMap::Free(u32 offset) {
  auto live = live_by_offset_.find(offset);
  if (live == live_by_offset_.end()) return false;
  u32 size = live->second;
  live_by_offset_.erase(live);
  allocated_ -= size;

  // With [0, 32) and [48, 64) free, releasing [32, 48) leaves one 64-byte block.
  auto next = free_by_offset_.find(offset + size);
  if (next != free_by_offset_.end()) {
    size += next->second;
    EraseFree(next);
  }
  auto after = free_by_offset_.lower_bound(offset);
  if (after != free_by_offset_.begin()) {
    auto previous = std::prev(after);
    if (previous->first + previous->second == offset) {
      offset = previous->first;
      size += previous->second;
      EraseFree(previous);
    }
  }
  InsertFree(offset, size);
  return true;
}

void WorkspaceBlockMap::InsertFree(u32 offset, u32 size) {
  free_by_offset_.emplace(offset, size);
  free_by_size_.emplace(size, offset);
}

void WorkspaceBlockMap::EraseFree(std::map<u32, u32>::iterator block) {
  // Goes first, since erasing from the offset map invalidates block.
  free_by_size_.erase({block->second, block->first});
  free_by_offset_.erase(block);
}

}  // namespace kiv::kernel
