#include "kernel/memory/guest_memory.h"

#include <algorithm>

#include <fmt/format.h>

#include "kernel/memory/address_space.h"
#include "kernel/memory/guest_copy.h"

namespace kiv::kernel {
namespace {

Error MemoryError(std::string message) { return Error(2, std::move(message)); }

// The end of the heap page that holds an address already checked to lie in a heap.
u64 HeapPageEnd(const GuestAddressSpace& space, u32 address) {
  const BaseHeap* heap = space.LookupHeap(address);
  const u64 page_size = heap->GetPageSize();
  return (u64{address} & ~(page_size - 1)) + page_size;
}

// A copy that faulted on a page it had passed the check for: the check's answer for that page now.
[[gnu::cold]] Error LostPageError(const GuestAddressSpace& space, uintptr_t host_fault) {
  const auto guest = static_cast<u32>(host_fault - reinterpret_cast<uintptr_t>(space.GetVirtualMembase()));
  return detail::GuestPageAccessError(space, guest);
}

// Both copy directions: the range check, then the recoverable copy of the guest bytes at `guest`.
template <typename Copy>
std::expected<void, Error> CheckedCopy(const GuestAddressSpace& space, u32 address, size_t size, GuestAccess access,
                                       Copy copy) {
  if (size > 0xFFFFFFFFu) [[unlikely]] {
    return std::unexpected(
        MemoryError(fmt::format("guest range 0x{:08X} length {} wraps the address space", address, size)));
  }
  const u32 length = static_cast<u32>(size);
  detail::GuestRangeFailure failure;
  u8* guest = detail::FindGuestRange(space, address, length, access, &failure);
  if (!guest) [[unlikely]] return std::unexpected(detail::GuestRangeError(failure, address, length));
  if (length) {
    if (const uintptr_t fault = copy(guest)) [[unlikely]] return std::unexpected(LostPageError(space, fault));
  }
  return {};
}

// Appends the text of count units at source, up to a zero unit, through one of the recoverable
// string copies; true when a zero unit ended it, else the host address of a fault. The string grows
// in steps (at least 64 units, then doubling), so a large maximum costs nothing for a short text.
template <auto Copy, typename Char>
std::expected<bool, uintptr_t> AppendGuestText(std::basic_string<Char>& text, const u8* source, size_t count) {
  while (count) {
    const size_t old_size = text.size();
    const size_t piece = std::min(count, std::max<size_t>(64, old_size));
    size_t copied = 0;
    uintptr_t fault = 0;
    text.resize_and_overwrite(old_size + piece, [&](Char* data, size_t) {
      fault = Copy(data + old_size, source, piece, &copied);
      return fault ? old_size : old_size + copied;
    });
    if (fault) [[unlikely]] return std::unexpected(fault);
    AnnotateGuestRead(source, std::min(piece, copied + 1) * sizeof(Char));  // the text and its zero
    if (copied < piece) return true;
    source += piece * sizeof(Char);
    count -= piece;
  }
  return false;
}

}  // namespace

struct GuestMemory::Holder {
  GuestAddressSpace& space;
};

GuestMemory::GuestMemory(GuestAddressSpace& space) : holder_(std::make_unique<Holder>(Holder{space})) {}
GuestMemory::~GuestMemory() = default;

GuestAddressSpace& GuestMemory::GetAddressSpace() const noexcept { return holder_->space; }

std::expected<void, Error> GuestMemory::CopyFrom(u32 address, std::span<u8> destination) const {
  return CheckedCopy(GetAddressSpace(), address, destination.size(), GuestAccess::kRead,
                     [&](u8* guest) { return GuestCopy(destination.data(), guest, destination.size()); });
}

std::expected<void, Error> GuestMemory::CopyTo(u32 address, std::span<const u8> source) const {
  return CheckedCopy(GetAddressSpace(), address, source.size(), GuestAccess::kWrite,
                     [&](u8* guest) { return GuestCopy(guest, source.data(), source.size()); });
}

std::expected<std::span<const u8>, Error> GuestMemory::GetReadOnlySpan(u32 address, u32 length) const {
  auto range = CheckGuestRange(GetAddressSpace(), address, length, GuestAccess::kRead);
  if (!range) return std::unexpected(std::move(range.error()));
  return std::span<const u8>(range->data(), range->size());
}

std::expected<std::span<u8>, Error> GuestMemory::GetWritableSpan(u32 address, u32 length) const {
  return CheckGuestRange(GetAddressSpace(), address, length, GuestAccess::kWrite);
}

// Both string reads check the first unit of each heap page and then scan the rest of that page
// without a check: every unit of a page has the same answer, so the result and the first error are
// those of a check per unit. A page lost during the scan fails as its check would have.
std::expected<std::string, Error> GuestMemory::ReadString(u32 address, u32 max_length) const {
  const GuestAddressSpace& space = GetAddressSpace();
  std::string text;
  u64 cursor = address;
  const u64 end = u64{address} + max_length;
  while (cursor < end) {
    auto first = CheckGuestRange(space, static_cast<u32>(cursor), 1, GuestAccess::kRead);
    if (!first) return std::unexpected(std::move(first.error()));
    const u64 chunk_end = std::min(end, HeapPageEnd(space, static_cast<u32>(cursor)));
    auto ended = AppendGuestText<kiv_guest_copy_string>(text, first->data(), static_cast<size_t>(chunk_end - cursor));
    if (!ended) return std::unexpected(LostPageError(space, ended.error()));
    if (*ended) return text;
    cursor = chunk_end;
  }
  return text;
}

std::expected<std::u16string, Error> GuestMemory::ReadString16(u32 address, u32 max_count) const {
  const GuestAddressSpace& space = GetAddressSpace();
  std::u16string text;
  u64 cursor = address;
  u64 remaining = max_count;
  while (remaining) {
    auto first = CheckGuestRange(space, static_cast<u32>(cursor), 2, GuestAccess::kRead);
    if (!first) return std::unexpected(std::move(first.error()));
    // A unit that straddles two pages was checked whole just now; it is a chunk of its own.
    const u64 page_end = HeapPageEnd(space, static_cast<u32>(cursor));
    const u64 units = cursor + 2 > page_end ? 1 : std::min(remaining, (page_end - cursor) / 2);
    auto ended = AppendGuestText<kiv_guest_copy_string16>(text, first->data(), static_cast<size_t>(units));
    if (!ended) return std::unexpected(LostPageError(space, ended.error()));
    if (*ended) return text;
    cursor += 2 * units;
    remaining -= units;
  }
  return text;
}

std::expected<u32, Error> GuestMemory::Allocate(u32 size, u32 alignment, GuestProtect protect, GuestHeap heap) const {
  GuestAddressSpace& space = GetAddressSpace();
  const bool read_only = protect == GuestProtect::kReadOnly;
  if (heap == GuestHeap::kSystem) {
    const u32 address = space.SystemHeapAlloc(size, alignment, 1);
    if (address == 0) {
      return std::unexpected(MemoryError(fmt::format("cannot allocate {} bytes from the system heap", size)));
    }
    if (read_only) {
      BaseHeap* owner = space.LookupHeap(address);
      if (!owner || !owner->Protect(address, size, kProtectRead)) {
        space.SystemHeapFree(address, nullptr);
        return std::unexpected(MemoryError("cannot protect the system allocation"));
      }
    }
    return address;
  }
  const bool physical = heap == GuestHeap::kPhysical;
  BaseHeap* owner = space.LookupHeapByType(physical, 0x10000);
  const u32 type = physical ? kAllocReserve | kAllocCommit | kAllocCharge : kAllocReserve | kAllocCommit;
  const u32 guest_protect = read_only ? kProtectRead : kProtectRead | kProtectWrite;
  u32 address = 0;
  if (!owner || !owner->Alloc(size, alignment, type, guest_protect, false, &address)) {
    return std::unexpected(MemoryError(fmt::format("cannot allocate {} bytes", size)));
  }
  return address;
}

std::expected<void, Error> GuestMemory::Free(u32 address) const {
  BaseHeap* heap = GetAddressSpace().LookupHeap(address);
  if (!heap || !heap->Release(address)) {
    return std::unexpected(MemoryError(fmt::format("guest range 0x{:08X} length {} {}", address, 0, "is not an allocation")));
  }
  return {};
}

std::expected<void, Error> GuestMemory::Protect(u32 address, u32 length, GuestProtect protect) const {
  GuestAddressSpace& space = GetAddressSpace();
  auto range = CheckGuestRange(space, address, length, GuestAccess::kNone);
  if (!range) return std::unexpected(std::move(range.error()));
  BaseHeap* heap = space.LookupHeap(address);
  const u32 guest_protect = protect == GuestProtect::kReadOnly ? kProtectRead : kProtectRead | kProtectWrite;
  if (!heap->Protect(address, length, guest_protect)) {
    return std::unexpected(
        MemoryError(fmt::format("guest range 0x{:08X} length {} {}", address, length, "cannot change its access")));
  }
  return {};
}

MemoryView GuestMemory::GetView() const noexcept {
  return MemoryView{&GetAddressSpace(), GetAddressSpace().GetVirtualMembase()};
}

std::expected<u32, Error> GuestMemory::HostToGuest(const void* pointer) const {
  const u8* membase = GetAddressSpace().GetVirtualMembase();
  const auto* p = static_cast<const u8*>(pointer);
  if (p && membase && p >= membase && static_cast<u64>(p - membase) < 0x1'0000'1000) {
    return static_cast<u32>(static_cast<u64>(p - membase));
  }
  return std::unexpected(MemoryError("the pointer is outside guest memory"));
}

}  // namespace kiv::kernel
