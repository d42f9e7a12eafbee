#pragma once
// The title workspace's bookkeeping, kept in host memory so that a title writing over workspace
// memory cannot disturb it: 16-byte-granular blocks handed out best fit (the smallest free block
// that holds the request, the lowest offset among equal sizes) and merged with free neighbours on
// release. Offsets are relative to the workspace base.
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "base/types.h"

namespace kiv::kernel {

class WorkspaceBlockMap {
 public:
  static constexpr u32 kGranule = 16;

  // One free block over the whole capacity (the size rounded down to 16 bytes).
  explicit WorkspaceBlockMap(u32 size);

  // The offset of a new block of `size` (at least 1) bytes rounded up to 16, or nothing when no
  // free block holds it.
  std::optional<u32> Allocate(u32 size);
  // Releases the live block that starts exactly at `offset`; false when there is none.
  bool Free(u32 offset);

  u32 capacity() const noexcept { return capacity_; }
  u32 allocated() const noexcept { return allocated_; }
  // Offset -> size, for inspection.
  const std::map<u32, u32>& free_blocks() const noexcept { return free_by_offset_; }
  const std::map<u32, u32>& live_blocks() const noexcept { return live_by_offset_; }

 private:
  void InsertFree(u32 offset, u32 size);
  void EraseFree(std::map<u32, u32>::iterator block);

  u32 capacity_;
  u32 allocated_ = 0;
  std::map<u32, u32> free_by_offset_;
  std::set<std::pair<u32, u32>> free_by_size_;  // {size, offset}
  std::map<u32, u32> live_by_offset_;
};

}  // namespace kiv::kernel
