#pragma once
// One page's record in a page heap: two words, laid out bit for bit as the heaps keep them.
//   word 0: bits 0-19 the index of the region's first page; bits 20-31 kept by all but release.
//   word 1: bits 0-19 the region's page count, 20-23 allocation protect, 24-27 current protect,
//           28 reserved, 29 committed, 30 charged to the title budget, 31 kept.
// Query paths that run without the heap mutex read the words through relaxed atomic loads, so
// every writer stores through atomic_ref as well.
#include <atomic>

#include "base/types.h"

namespace kiv::kernel {

class PageRecord {
 public:
  static constexpr u32 kIndexMask = 0xFFFFF;
  static constexpr u32 kReservedBit = 1u << 28;
  static constexpr u32 kCommittedBit = 1u << 29;
  static constexpr u32 kChargedBit = 1u << 30;

  u32 Word0() const noexcept { return std::atomic_ref<const u32>(word0_).load(std::memory_order_relaxed); }
  u32 Word1() const noexcept { return std::atomic_ref<const u32>(word1_).load(std::memory_order_relaxed); }
  void SetWords(u32 w0, u32 w1) noexcept {
    std::atomic_ref<u32>(word0_).store(w0, std::memory_order_relaxed);
    std::atomic_ref<u32>(word1_).store(w1, std::memory_order_relaxed);
  }
  void SetWord1(u32 w1) noexcept { std::atomic_ref<u32>(word1_).store(w1, std::memory_order_relaxed); }

  u32 BasePageIndex() const noexcept { return Word0() & kIndexMask; }
  u32 PageCount() const noexcept { return Word1() & kIndexMask; }
  u32 AllocationProtect() const noexcept { return (Word1() >> 20) & 0xF; }
  u32 CurrentProtect() const noexcept { return (Word1() >> 24) & 0xF; }
  bool Reserved() const noexcept { return Word1() & kReservedBit; }
  bool Committed() const noexcept { return Word1() & kCommittedBit; }
  bool Charged() const noexcept { return Word1() & kChargedBit; }
  bool InUse() const noexcept { return Word1() & (kReservedBit | kCommittedBit); }
  // 0 free, 1 reserved, 3 reserved and committed.
  u32 State() const noexcept { return (Word1() >> 28) & 3; }

  void SetBasePageIndex(u32 index) noexcept { SetWords((Word0() & ~kIndexMask) | (index & kIndexMask), Word1()); }
  void SetPageCount(u32 count) noexcept { SetWord1((Word1() & ~kIndexMask) | (count & kIndexMask)); }
  void SetCurrentProtect(u32 protect) noexcept { SetWord1((Word1() & ~(0xFu << 24)) | ((protect & 0xF) << 24)); }

  void Clear() noexcept { SetWords(0, 0); }

 private:
  u32 word0_ = 0;
  u32 word1_ = 0;
};
static_assert(sizeof(PageRecord) == 8);

}  // namespace kiv::kernel
