#pragma once
// Atomic access to the words other guest threads change meanwhile: spin locks, list headers, flag
// bytes. They are big-endian and lie wherever the title put them. A naturally aligned word takes the
// host's atomic instructions; a misaligned one, which would need a split-locked instruction (slow
// everywhere, fatal where the host kernel traps split locks), is read and changed under one
// process-wide fallback lock instead. Whether a word is aligned depends only on its address, so all
// users of one word agree on the path.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "base/endian.h"
#include "base/types.h"

namespace kiv::kernel::xboxkrnl {

namespace detail {
std::mutex& MisalignedGuestWordLock() noexcept;

template <typename T>
bool IsNaturallyAligned(const void* word) noexcept {
  return (reinterpret_cast<uintptr_t>(word) & (sizeof(T) - 1)) == 0;
}
}  // namespace detail

// The words are named by their host address (membase + guest address): a misaligned be<T> must
// not even be formed as a reference.
template <typename T>
T GuestAtomicLoad(const void* word, std::memory_order order = std::memory_order_acquire) noexcept {
  if (detail::IsNaturallyAligned<T>(word)) [[likely]] {
    return static_cast<const be<T>*>(word)->atomic_load(order);
  }
  std::lock_guard lock(detail::MisalignedGuestWordLock());
  return LoadBE<T>(static_cast<const u8*>(word));
}

template <typename T>
void GuestAtomicStore(void* word, T value, std::memory_order order = std::memory_order_release) noexcept {
  if (detail::IsNaturallyAligned<T>(word)) [[likely]] {
    static_cast<be<T>*>(word)->atomic_store(value, order);
    return;
  }
  std::lock_guard lock(detail::MisalignedGuestWordLock());
  StoreBE<T>(static_cast<u8*>(word), value);
}

// Compare-and-swap in host-order values; on failure `expected` receives the value found.
template <typename T>
bool GuestCompareExchange(void* word, T& expected, T desired,
                          std::memory_order order = std::memory_order_acq_rel) noexcept {
  if (detail::IsNaturallyAligned<T>(word)) [[likely]] {
    return static_cast<be<T>*>(word)->atomic_compare_exchange(expected, desired, order);
  }
  std::lock_guard lock(detail::MisalignedGuestWordLock());
  const T found = LoadBE<T>(static_cast<const u8*>(word));
  if (found != expected) {
    expected = found;
    return false;
  }
  StoreBE<T>(static_cast<u8*>(word), desired);
  return true;
}

// A byte needs no fallback: every byte is aligned.
inline bool GuestByteCompareExchange(u8* byte, u8& expected, u8 desired) noexcept {
  return std::atomic_ref<u8>(*byte).compare_exchange_strong(expected, desired, std::memory_order_acq_rel);
}

}  // namespace kiv::kernel::xboxkrnl
