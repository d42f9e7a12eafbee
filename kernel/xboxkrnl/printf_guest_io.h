#pragma once
// Checked reads of guest text and guest words for the printf family: each heap page is checked
// once through the one door, and its bytes are copied by the fault-recovering string copies, so a
// page another thread takes away midway fails the read instead of the host.
#include <algorithm>
#include <cstring>

#include "base/endian.h"
#include "base/types.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/base_heap.h"
#include "kernel/memory/guest_copy.h"
#include "kernel/memory/guest_range.h"
#include "kernel/objects/thread_state.h"

namespace kiv::kernel::xboxkrnl {

// The address space of the calling guest thread, or null (every guest access then fails).
inline const GuestAddressSpace* CallerAddressSpace() noexcept {
  const ThreadState* thread = ThreadState::Get();
  return thread ? thread->GetAddressSpace() : nullptr;
}

struct GuestTextRead {
  bool ok = false;     // false: a unit could not be read
  u64 units = 0;       // units handed on (before the zero unit, when one was found)
  bool ended = false;  // a zero unit ended the text
};

// Reads up to max_units units (u8, or big-endian u16 handed on in host order) from `address`,
// ending at the first zero unit when stop_at_zero, and hands each piece to sink(const Unit*, n).
template <typename Unit, typename Sink>
GuestTextRead ReadGuestText(const GuestAddressSpace* space, u32 address, u64 max_units, bool stop_at_zero,
                            Sink&& sink) {
  static_assert(sizeof(Unit) == 1 || sizeof(Unit) == 2);
  constexpr u64 kChunk = 256;
  GuestTextRead result;
  if (space == nullptr) return result;
  Unit chunk[kChunk];
  u64 cursor = address;
  while (result.units < max_units) {
    if (cursor + sizeof(Unit) > (u64{1} << 32)) return result;  // runs off the top of the space
    const u32 at = static_cast<u32>(cursor);
    detail::GuestRangeFailure failure;
    const u8* source = detail::FindGuestRange(*space, at, sizeof(Unit), GuestAccess::kRead, &failure);
    if (source == nullptr) return result;
    const u64 page_size = space->LookupHeap(at)->GetPageSize();
    const u64 page_end = (cursor & ~(page_size - 1)) + page_size;
    // A unit that straddles two pages was checked whole just now; it is a piece of its own.
    const u64 room = cursor + sizeof(Unit) > page_end ? 1 : (page_end - cursor) / sizeof(Unit);
    const size_t count = static_cast<size_t>(std::min({max_units - result.units, room, kChunk}));
    size_t copied = count;
    uintptr_t fault = 0;
    if (stop_at_zero) {
      if constexpr (sizeof(Unit) == 1) {
        fault = kiv_guest_copy_string(reinterpret_cast<char*>(chunk), source, count, &copied);
      } else {
        fault = kiv_guest_copy_string16(reinterpret_cast<char16_t*>(chunk), source, count, &copied);
      }
      if (fault == 0) AnnotateGuestRead(source, std::min(count, copied + 1) * sizeof(Unit));
    } else {
      fault = GuestCopy(chunk, source, count * sizeof(Unit));
      if constexpr (sizeof(Unit) == 2) {
        if (fault == 0) {
          for (size_t i = 0; i < count; ++i) chunk[i] = LoadBE<u16>(&chunk[i]);
        }
      }
    }
    if (fault != 0) [[unlikely]] return result;
    if (copied) sink(static_cast<const Unit*>(chunk), copied);
    result.units += copied;
    if (copied < count) {
      result.ended = true;
      break;
    }
    cursor += count * sizeof(Unit);
  }
  result.ok = true;
  return result;
}

// One big-endian value of guest memory, checked for reading.
template <typename T>
bool ReadGuestValue(const GuestAddressSpace* space, u32 address, T& value) noexcept {
  if (space == nullptr) return false;
  detail::GuestRangeFailure failure;
  const u8* source = detail::FindGuestRange(*space, address, sizeof(T), GuestAccess::kRead, &failure);
  if (source == nullptr) return false;
  u8 raw[sizeof(T)];
  if (GuestCopy(raw, source, sizeof(T)) != 0) return false;
  value = LoadBE<T>(raw);
  return true;
}

// One big-endian value stored in guest memory, checked for writing.
template <typename T>
bool WriteGuestValue(const GuestAddressSpace* space, u32 address, T value) noexcept {
  if (space == nullptr) return false;
  detail::GuestRangeFailure failure;
  u8* target = detail::FindGuestRange(*space, address, sizeof(T), GuestAccess::kWrite, &failure);
  if (target == nullptr) return false;
  u8 raw[sizeof(T)];
  StoreBE<T>(raw, value);
  return GuestCopy(target, raw, sizeof(T)) == 0;
}

}  // namespace kiv::kernel::xboxkrnl
