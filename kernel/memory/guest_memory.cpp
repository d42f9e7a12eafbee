#include "kernel/memory/guest_memory.h"

#include <cstring>

#include <fmt/format.h>

#include "base/endian.h"
#include "kernel/memory/address_space.h"

namespace kiv::kernel {
namespace {

Error MemoryError(std::string message) { return Error(2, std::move(message)); }

// The end of the heap page that holds an address already checked to lie in a heap.
u64 HeapPageEnd(const GuestAddressSpace& space, u32 address) {
  const BaseHeap* heap = space.LookupHeap(address);
  const u64 page_size = heap->GetPageSize();
  return (u64{address} & ~(page_size - 1)) + page_size;
}

}  // namespace

struct GuestMemory::Holder {
  GuestAddressSpace& space;
};

GuestMemory::GuestMemory(GuestAddressSpace& space) : holder_(std::make_unique<Holder>(Holder{space})) {}
GuestMemory::~GuestMemory() = default;

GuestAddressSpace& GuestMemory::GetAddressSpace() const noexcept { return holder_->space; }

std::expected<void, Error> GuestMemory::CopyFrom(u32 address, std::span<u8> destination) const {
  if (destination.size() > 0xFFFFFFFFu) [[unlikely]] {
    return std::unexpected(MemoryError(
        fmt::format("guest range 0x{:08X} length {} wraps the address space", address, destination.size())));
  }
  const u32 length = static_cast<u32>(destination.size());
  detail::GuestRangeFailure failure;
  const u8* source = detail::FindGuestRange(GetAddressSpace(), address, length, GuestAccess::kRead, &failure);
  if (!source) [[unlikely]] return std::unexpected(detail::GuestRangeError(failure, address, length));
  if (length) std::memcpy(destination.data(), source, length);
  return {};
}

std::expected<void, Error> GuestMemory::CopyTo(u32 address, std::span<const u8> source) const {
  if (source.size() > 0xFFFFFFFFu) [[unlikely]] {
    return std::unexpected(
        MemoryError(fmt::format("guest range 0x{:08X} length {} wraps the address space", address, source.size())));
  }
  const u32 length = static_cast<u32>(source.size());
  detail::GuestRangeFailure failure;
  u8* destination = detail::FindGuestRange(GetAddressSpace(), address, length, GuestAccess::kWrite, &failure);
  if (!destination) [[unlikely]] return std::unexpected(detail::GuestRangeError(failure, address, length));
  if (length) std::memcpy(destination, source.data(), length);
  return {};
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
// unchecked: every unit of a page has the same answer, so the result and the first error are those
// of a check per unit.
std::expected<std::string, Error> GuestMemory::ReadString(u32 address, u32 max_length) const {
  const GuestAddressSpace& space = GetAddressSpace();
  std::string text;
  u64 cursor = address;
  const u64 end = u64{address} + max_length;
  while (cursor < end) {
    auto first = CheckGuestRange(space, static_cast<u32>(cursor), 1, GuestAccess::kRead);
    if (!first) return std::unexpected(std::move(first.error()));
    const u64 chunk_end = std::min(end, HeapPageEnd(space, static_cast<u32>(cursor)));
    const char* chunk = reinterpret_cast<const char*>(first->data());
    const size_t count = static_cast<size_t>(chunk_end - cursor);
    const void* zero = std::memchr(chunk, 0, count);
    if (zero) {
      text.append(chunk, static_cast<const char*>(zero) - chunk);
      return text;
    }
    text.append(chunk, count);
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
    const u8* chunk = first->data();
    for (u64 i = 0; i < units; ++i) {
      const char16_t unit = static_cast<char16_t>(LoadBE<u16>(chunk + 2 * i));
      if (unit == 0) return text;
      text.push_back(unit);
    }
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
