#pragma once
// The byte loops of the checked guest copies: our own assembly in the guest fault-recovery table
// (guest_fault_recovery.h), so that pages lost between the range check and the copy give the caller
// the faulting host address instead of ending the process. Each returns 0 when done, else that
// address; everything copied before the fault stays copied.
#include <cstddef>
#include <cstdint>

#include "base/types.h"

extern "C" {
uintptr_t kiv_guest_copy(void* destination, const void* source, size_t count) noexcept;
// Up to a zero byte or count bytes; *length = the bytes before the zero. The destination holds
// count bytes.
uintptr_t kiv_guest_copy_string(char* destination, const kiv::u8* source, size_t count, size_t* length) noexcept;
// The same over big-endian 16-bit units, stored in host order; count and *length in units.
uintptr_t kiv_guest_copy_string16(char16_t* destination, const kiv::u8* source, size_t count,
                                  size_t* length) noexcept;

#if defined(__SANITIZE_ADDRESS__)
void __asan_loadN(void* address, size_t size);
void __asan_storeN(void* address, size_t size);
#endif
#if defined(__SANITIZE_THREAD__)
void __tsan_read_range(void* address, unsigned long size);
void __tsan_write_range(void* address, unsigned long size);
#endif
}

namespace kiv::kernel {

// The assembly is not instrumented: these tell the sanitizers about the bytes a routine read or
// wrote, as their memcpy interceptor would.
inline void AnnotateGuestRead([[maybe_unused]] const void* address, [[maybe_unused]] size_t count) noexcept {
#if defined(__SANITIZE_ADDRESS__)
  __asan_loadN(const_cast<void*>(address), count);
#endif
#if defined(__SANITIZE_THREAD__)
  __tsan_read_range(const_cast<void*>(address), count);
#endif
}

inline void AnnotateGuestWrite([[maybe_unused]] void* address, [[maybe_unused]] size_t count) noexcept {
#if defined(__SANITIZE_ADDRESS__)
  __asan_storeN(address, count);
#endif
#if defined(__SANITIZE_THREAD__)
  __tsan_write_range(address, count);
#endif
}

// kiv_guest_copy as the sanitizers see it.
inline uintptr_t GuestCopy(void* destination, const void* source, size_t count) noexcept {
  AnnotateGuestRead(source, count);
  AnnotateGuestWrite(destination, count);
  return kiv_guest_copy(destination, source, count);
}

}  // namespace kiv::kernel
