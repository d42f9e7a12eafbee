#pragma once
// A fixed set of numbered entries that threads acquire and release without a lock: the lowest free
// entry, or the lowest run of consecutive free entries. Resize and Reset are not safe against
// concurrent use; everything else is.
#include <atomic>
#include <cstddef>
#include <memory>

#include "base/types.h"

namespace kiv {

class BitMap {
 public:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  BitMap() = default;
  explicit BitMap(size_t entry_count) { Resize(entry_count); }
  BitMap(const BitMap&) = delete;
  BitMap& operator=(const BitMap&) = delete;

  // Entries below both sizes keep their state; added entries are free.
  void Resize(size_t entry_count);
  // Frees every entry.
  void Reset() noexcept;
  size_t size() const noexcept { return entry_count_; }

  // Takes the lowest free entry; kNone when every entry is taken.
  size_t AcquireEntry() noexcept;
  // Takes the lowest run of `count` consecutive free entries and returns its first entry; kNone when
  // there is no such run or count is 0.
  size_t AcquireRun(size_t count) noexcept;
  // Frees an entry or a run. Entries past the end are ignored.
  void ReleaseEntry(size_t index) noexcept { ReleaseRun(index, 1); }
  void ReleaseRun(size_t first, size_t count) noexcept;

  bool IsAcquired(size_t index) const noexcept;
  size_t CountAcquired() const noexcept;

 private:
  static constexpr size_t kBits = 64;
  // The bits of word `word` that lie in [first, first + count).
  static u64 MaskIn(size_t word, size_t first, size_t count) noexcept;
  // The lowest entry at or after `from` whose state is `acquired` (size() when none).
  size_t Find(size_t from, bool acquired) const noexcept;
  bool Claim(size_t first, size_t count) noexcept;

  // A set bit is a taken entry. The bits past the last entry are set, so no search finds them.
  std::unique_ptr<std::atomic<u64>[]> words_;
  size_t word_count_ = 0;
  size_t entry_count_ = 0;
};

}  // namespace kiv
