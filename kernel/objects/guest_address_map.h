#pragma once
// The object table's map from guest body addresses to records: open addressing with linear
// probing over a power-of-two table, so a by-address look-up is one multiply, one shift and
// usually one probe (a node-based map's prime modulo costs more than the whole rest of it).
// Address 0 marks an empty entry; bodies are never at 0. Not thread-safe: the table lock guards it.
#include <vector>

#include "base/types.h"

namespace kiv::kernel {

template <typename T>
class GuestAddressMap {
 public:
  T* Find(u32 address) const noexcept {
    if (size_ == 0) return nullptr;
    for (u32 i = Home(address);; i = (i + 1) & mask_) {
      const Entry& entry = entries_[i];
      if (entry.address == address) return entry.value;
      if (entry.address == 0) return nullptr;
    }
  }

  // Enters or re-points the entry of `address` (not 0).
  void Set(u32 address, T* value) {
    if ((size_ + 1) * 2 > entries_.size()) Grow();
    for (u32 i = Home(address);; i = (i + 1) & mask_) {
      Entry& entry = entries_[i];
      if (entry.address == address) {
        entry.value = value;
        return;
      }
      if (entry.address == 0) {
        entry = {address, value};
        ++size_;
        return;
      }
    }
  }

  // Removes the entry of `address` when it holds `value`.
  void EraseIf(u32 address, const T* value) noexcept {
    if (size_ == 0) return;
    u32 i = Home(address);
    for (;; i = (i + 1) & mask_) {
      if (entries_[i].address == address) break;
      if (entries_[i].address == 0) return;
    }
    if (entries_[i].value != value) return;
    // Backward-shift deletion: move later entries of the probe run into the hole.
    for (u32 hole = i, j = (i + 1) & mask_;; j = (j + 1) & mask_) {
      const Entry& next = entries_[j];
      if (next.address == 0) {
        entries_[hole] = {};
        break;
      }
      const u32 home = Home(next.address);
      // `next` may fill the hole when its home does not lie cyclically in (hole, j].
      if (((j - home) & mask_) >= ((j - hole) & mask_)) {
        entries_[hole] = next;
        hole = j;
      }
    }
    --size_;
  }

  void Clear() noexcept {
    entries_.assign(entries_.size(), Entry{});
    size_ = 0;
  }
  u32 size() const noexcept { return size_; }

 private:
  struct Entry {
    u32 address = 0;
    T* value = nullptr;
  };

  u32 Home(u32 address) const noexcept { return (address * 0x9E3779B1u) >> shift_; }

  void Grow() {
    std::vector<Entry> old = std::move(entries_);
    const u32 capacity = old.empty() ? 64 : static_cast<u32>(old.size()) * 2;
    entries_.assign(capacity, Entry{});
    mask_ = capacity - 1;
    shift_ = 32 - static_cast<u32>(__builtin_ctz(capacity));
    size_ = 0;
    for (const Entry& entry : old) {
      if (entry.address != 0) Set(entry.address, entry.value);
    }
  }

  std::vector<Entry> entries_;
  u32 mask_ = 0;
  u32 shift_ = 32;
  u32 size_ = 0;
};

}  // namespace kiv::kernel
