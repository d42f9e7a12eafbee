#pragma once
// The object table's map from guest body addresses to records: open addressing with linear
// probing over a power-of-two table, so a by-address look-up is one multiply, one shift and
// usually one probe (a node-based map's prime modulo costs more than the whole rest of it).
// Address 0 marks an empty entry; bodies are never at 0.
//
// Writers are serialised by the table lock, and so are readers of Find. FindConcurrent reads
// without the lock, inside a read section: every change is bracketed by a sequence count, so a
// reader that overlapped one is told to retry under the lock, and a replaced entry array is freed
// only once the read sections open at its replacement have closed. No fences: entries are stored
// with release and read with acquire, so a reader that saw any part of a change also sees the
// count it raised; a change ends with a sequentially consistent store, which is the unlinking
// that WaitForReadSections asks for.
#include <atomic>
#include <memory>

#include "base/platform/read_section.h"
#include "base/types.h"

namespace kiv::kernel {

template <typename T>
class GuestAddressMap {
 public:
  GuestAddressMap() = default;
  GuestAddressMap(const GuestAddressMap&) = delete;
  GuestAddressMap& operator=(const GuestAddressMap&) = delete;
  ~GuestAddressMap() { delete storage_.load(std::memory_order_relaxed); }

  T* Find(u32 address) const noexcept {
    if (size_ == 0) return nullptr;
    const Storage& storage = *storage_.load(std::memory_order_relaxed);
    for (u32 i = storage.Home(address);; i = (i + 1) & storage.mask) {
      const Entry& entry = storage.entries[i];
      const u32 found = entry.address.load(std::memory_order_relaxed);
      if (found == address) return entry.value.load(std::memory_order_relaxed);
      if (found == 0) return nullptr;
    }
  }

  // Find without the table lock, inside a read section: false when a change overlapped the
  // look-up (the caller asks again under the lock); else `out` is the value or null. A value seen
  // here may leave the map at once: it stays readable until the caller's section closes only
  // when the writer that takes it out waits for the read sections before freeing it.
  bool FindConcurrent(u32 address, T*& out) const noexcept {
    const u32 before = sequence_.load(std::memory_order_seq_cst);
    if (before & 1) return false;
    T* value = nullptr;
    if (const Storage* storage = storage_.load(std::memory_order_acquire)) {
      u32 i = storage->Home(address);
      for (u32 probes = 0;; i = (i + 1) & storage->mask) {
        const Entry& entry = storage->entries[i];
        const u32 found = entry.address.load(std::memory_order_acquire);
        if (found == address) {
          value = entry.value.load(std::memory_order_acquire);
          break;
        }
        if (found == 0) break;
        if (++probes > storage->mask) return false;
      }
    }
    // The acquire loads above keep this one after them.
    if (sequence_.load(std::memory_order_relaxed) != before) return false;
    out = value;
    return true;
  }

  // Enters or re-points the entry of `address` (not 0).
  void Set(u32 address, T* value) {
    if ((size_ + 1) * 2 > Capacity()) Grow();
    Storage& storage = *storage_.load(std::memory_order_relaxed);
    const Change change(sequence_);
    for (u32 i = storage.Home(address);; i = (i + 1) & storage.mask) {
      Entry& entry = storage.entries[i];
      const u32 found = entry.address.load(std::memory_order_relaxed);
      if (found == address) {
        entry.value.store(value, std::memory_order_release);
        return;
      }
      if (found == 0) {
        entry.Store(address, value);
        ++size_;
        return;
      }
    }
  }

  // Removes the entry of `address` when it holds `value`.
  void EraseIf(u32 address, const T* value) noexcept {
    if (size_ == 0) return;
    Storage& storage = *storage_.load(std::memory_order_relaxed);
    const u32 mask = storage.mask;
    u32 i = storage.Home(address);
    for (;; i = (i + 1) & mask) {
      const u32 found = storage.entries[i].address.load(std::memory_order_relaxed);
      if (found == address) break;
      if (found == 0) return;
    }
    if (storage.entries[i].value.load(std::memory_order_relaxed) != value) return;
    const Change change(sequence_);
    // Backward-shift deletion: move later entries of the probe run into the hole.
    for (u32 hole = i, j = (i + 1) & mask;; j = (j + 1) & mask) {
      const Entry& next = storage.entries[j];
      const u32 next_address = next.address.load(std::memory_order_relaxed);
      if (next_address == 0) {
        storage.entries[hole].Store(0, nullptr);
        break;
      }
      const u32 home = storage.Home(next_address);
      // `next` may fill the hole when its home does not lie cyclically in (hole, j].
      if (((j - home) & mask) >= ((j - hole) & mask)) {
        storage.entries[hole].Store(next_address, next.value.load(std::memory_order_relaxed));
        hole = j;
      }
    }
    --size_;
  }

  void Clear() noexcept {
    if (Storage* storage = storage_.load(std::memory_order_relaxed)) {
      const Change change(sequence_);
      for (u32 i = 0; i <= storage->mask; ++i) storage->entries[i].Store(0, nullptr);
    }
    size_ = 0;
  }
  u32 size() const noexcept { return size_; }

 private:
  struct Entry {
    std::atomic<u32> address{0};
    std::atomic<T*> value{nullptr};
    // The value is released, so a reader that acquires it sees the record it points to whole.
    void Store(u32 new_address, T* new_value) noexcept {
      value.store(new_value, std::memory_order_release);
      address.store(new_address, std::memory_order_release);
    }
  };
  struct Storage {
    explicit Storage(u32 capacity)
        : mask(capacity - 1), shift(32 - static_cast<u32>(__builtin_ctz(capacity))),
          entries(std::make_unique<Entry[]>(capacity)) {}
    u32 Home(u32 address) const noexcept { return (address * 0x9E3779B1u) >> shift; }
    const u32 mask;
    const u32 shift;
    const std::unique_ptr<Entry[]> entries;
  };
  // Marks one change for concurrent readers: the count is odd while it runs. The stores of the
  // change are releases, so they carry the odd count to any reader that sees them.
  class Change {
   public:
    explicit Change(std::atomic<u32>& sequence) noexcept : sequence_(sequence) {
      sequence_.store(sequence_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    ~Change() { sequence_.store(sequence_.load(std::memory_order_relaxed) + 1, std::memory_order_seq_cst); }
    Change(const Change&) = delete;
    Change& operator=(const Change&) = delete;

   private:
    std::atomic<u32>& sequence_;
  };

  u32 Capacity() const noexcept {
    const Storage* storage = storage_.load(std::memory_order_relaxed);
    return storage ? storage->mask + 1 : 0;
  }

  void Grow() {
    Storage* old = storage_.load(std::memory_order_relaxed);
    auto grown = std::make_unique<Storage>(old ? (old->mask + 1) * 2 : 64);
    if (old) {
      for (u32 i = 0; i <= old->mask; ++i) {
        const u32 address = old->entries[i].address.load(std::memory_order_relaxed);
        if (address == 0) continue;
        for (u32 j = grown->Home(address);; j = (j + 1) & grown->mask) {
          if (grown->entries[j].address.load(std::memory_order_relaxed) == 0) {
            grown->entries[j].Store(address, old->entries[i].value.load(std::memory_order_relaxed));
            break;
          }
        }
      }
    }
    {
      const Change change(sequence_);
      storage_.store(grown.release(), std::memory_order_release);
    }
    // Concurrent readers may still be probing the old entries.
    if (old) {
      platform::WaitForReadSections();
      delete old;
    }
  }

  std::atomic<Storage*> storage_{nullptr};
  std::atomic<u32> sequence_{0};
  u32 size_ = 0;
};

}  // namespace kiv::kernel
