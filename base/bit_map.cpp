/*
 * Keeps one bit per entry in 64-bit atomic words and takes entries by compare-and-swap. A single
 * entry comes from the lowest clear bit met in one pass over the words; a run is first located
 * with Find and then taken by Claim, which can lose to another thread and send the search back.
 * Taking uses acquire order and freeing release order, so a new holder sees what the previous one
 * wrote before giving the entry up.
 */
#include "base/bit_map.h"

#include <algorithm>
#include <bit>

namespace kiv {

void BitMap::Resize(size_t entry_count) {
  const size_t word_count = (entry_count + kBits - 1) / kBits;
  auto words = std::make_unique<std::atomic<u64>[]>(word_count);
  for (size_t w = 0; w < word_count; ++w) {
    // Keep the state of the entries both sizes share; everything else starts free.
    const u64 kept = MaskIn(w, 0, std::min(entry_count_, entry_count));
    const u64 old = w < word_count_ ? words_[w].load(std::memory_order_relaxed) : 0;
    // With 100 entries there are two words, and bits 36 to 63 of the second are padding.
    const u64 padding = ~MaskIn(w, 0, entry_count);
    words[w].store((old & kept) | padding, std::memory_order_relaxed);
  }
  words_ = std::move(words);
  word_count_ = word_count;
  entry_count_ = entry_count;
}

// Stores the padding bits rather than 0, or searches would hand out entries past the end.
void BitMap::Reset() noexcept {
  for (size_t w = 0; w < word_count_; ++w) words_[w].store(~MaskIn(w, 0, entry_count_), std::memory_order_relaxed);
}

// For first = 60 and count = 10, word 0 gets bits 60 to 63 and word 1 bits 0 to 5. A full word is
// handled apart because shifting by 64 is undefined.
u64 BitMap::MaskIn(size_t word, size_t first, size_t count) noexcept {
  const size_t lo = word * kBits;
  const size_t begin = std::max(first, lo);
  const size_t end = std::min(first + count, lo + kBits);
  if (begin >= end) return 0;
  const size_t width = end - begin;
  const u64 ones = width == kBits ? ~u64{0} : (u64{1} << width) - 1;
  return ones << (begin - lo);
}

size_t BitMap::AcquireEntry() noexcept {
  for (size_t w = 0; w < word_count_; ++w) {
    u64 value = words_[w].load(std::memory_order_relaxed);
    // A failed exchange reloads `value`, so the next round picks from the current bits. The
    // condition also keeps the shift below 64.
    while (~value != 0) {
      const u64 bit = u64{1} << std::countr_one(value);
      if (words_[w].compare_exchange_weak(value, value | bit, std::memory_order_acquire, std::memory_order_relaxed)) {
        return w * kBits + static_cast<size_t>(std::countr_zero(bit));
      }
    }
  }
  return kNone;
}

size_t BitMap::Find(size_t from, bool acquired) const noexcept {
  for (size_t w = from / kBits; w < word_count_; ++w) {
    u64 value = words_[w].load(std::memory_order_relaxed);
    if (!acquired) value = ~value;
    if (w == from / kBits) value &= ~u64{0} << (from % kBits);
    // Padding reads as acquired, so the result is capped: with 100 entries, a search for a taken
    // one ends at 100.
    if (value != 0) return std::min(w * kBits + static_cast<size_t>(std::countr_zero(value)), entry_count_);
  }
  return entry_count_;
}

// Sets the run's bits word by word; when another thread took one of them first, gives back the
// words already set.
bool BitMap::Claim(size_t first, size_t count) noexcept {
  const size_t first_word = first / kBits;
  const size_t last_word = (first + count - 1) / kBits;
  for (size_t w = first_word; w <= last_word; ++w) {
    const u64 mask = MaskIn(w, first, count);
    u64 value = words_[w].load(std::memory_order_relaxed);
    bool taken = false;
    while (!(taken = (value & mask) != 0) &&
           !words_[w].compare_exchange_weak(value, value | mask, std::memory_order_acquire, std::memory_order_relaxed)) {
    }
    if (taken) {
      for (size_t undo = first_word; undo < w; ++undo) {
        words_[undo].fetch_and(~MaskIn(undo, first, count), std::memory_order_release);
      }
      return false;
    }
  }
  return true;
}

size_t BitMap::AcquireRun(size_t count) noexcept {
  if (count == 0 || count > entry_count_) return kNone;
  if (count == 1) return AcquireEntry();
  size_t start = Find(0, false);
  while (start + count <= entry_count_) {
    const size_t end = Find(start, true);
    if (end - start < count) {
      // The gap is too short, so the search resumes behind the entry that ended it. With entry 2
      // taken and count 3, start moves from 0 to 3.
      start = Find(end, false);
      continue;
    }
    if (Claim(start, count)) return start;
    // Lost a race for part of the run: look again from the same place.
    start = Find(start, false);
  }
  return kNone;
}

void BitMap::ReleaseRun(size_t first, size_t count) noexcept {
  if (first >= entry_count_) return;
  // Clipping keeps the padding bits set and the sum from overflowing: of 100 entries, releasing 10
  // from 98 frees two.
  count = std::min(count, entry_count_ - first);
  if (count == 0) return;
  for (size_t w = first / kBits; w <= (first + count - 1) / kBits; ++w) {
    words_[w].fetch_and(~MaskIn(w, first, count), std::memory_order_release);
  }
}

bool BitMap::IsAcquired(size_t index) const noexcept {
  if (index >= entry_count_) return false;
  return (words_[index / kBits].load(std::memory_order_acquire) >> (index % kBits)) & 1;
}

// Words are read one after another, so under concurrent use the total may match no single moment.
size_t BitMap::CountAcquired() const noexcept {
  size_t count = 0;
  for (size_t w = 0; w < word_count_; ++w) {
    count += static_cast<size_t>(std::popcount(words_[w].load(std::memory_order_relaxed) & MaskIn(w, 0, entry_count_)));
  }
  return count;
}

}  // namespace kiv
