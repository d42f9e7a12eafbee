#pragma once
// The checked front end of the guest address space for host code that must not trust guest
// addresses: every copy, span, string read, allocation, release and protection change is checked
// against the heaps and fails with an error of code 2 (status 0) instead of faulting. Nothing here
// logs or throws.
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "base/types.h"
#include "kernel/memory/guest_range.h"
#include "kiv/error.h"

namespace kiv::kernel {

class GuestAddressSpace;

// 0 read-only; any other value read-write.
enum class GuestProtect : u32 { kReadOnly = 0, kReadWrite = 1 };
// Where Allocate takes memory from: the 0x40000000 heap, the system range of the 0x00000000 heap,
// or the 0xA0000000 physical view.
enum class GuestHeap : u32 { kVirtual = 0, kSystem = 1, kPhysical = 2 };

struct MemoryView {
  GuestAddressSpace* space;
  u8* membase;
};

class KIV_EXPORT GuestMemory {
 public:
  GuestMemory(const GuestMemory&) = delete;
  GuestMemory& operator=(const GuestMemory&) = delete;

  // Copies and string reads survive another guest thread taking pages away between the check and
  // the copy: the page that faulted fails as its check would have ("guest page 0x{:08X} is not
  // mapped with the needed access"), and whatever was copied before the fault stays copied. Spans
  // are outside this: a span's user touches guest memory after the call returns.

  // Guest bytes to the span, unchanged (no byte swapping). A failed check leaves the span untouched.
  std::expected<void, Error> CopyFrom(u32 address, std::span<u8> destination) const;
  // The span into guest memory. A failed check writes nothing.
  std::expected<void, Error> CopyTo(u32 address, std::span<const u8> source) const;
  std::expected<std::span<const u8>, Error> GetReadOnlySpan(u32 address, u32 length) const;
  std::expected<std::span<u8>, Error> GetWritableSpan(u32 address, u32 length) const;
  // Text up to (not including) a zero byte, at most max_length bytes. The error is that of the first
  // byte that cannot be read; the partial text is dropped.
  std::expected<std::string, Error> ReadString(u32 address, u32 max_length) const;
  // The same over big-endian 16-bit units, returned in host order.
  std::expected<std::u16string, Error> ReadString16(u32 address, u32 max_count) const;

  // A guest block: system-heap blocks are zeroed (and protected read-only afterwards when asked);
  // virtual and physical ones are not zeroed, and physical ones are charged to the title budget.
  std::expected<u32, Error> Allocate(u32 size, u32 alignment, GuestProtect protect, GuestHeap heap) const;
  std::expected<void, Error> Free(u32 address) const;
  std::expected<void, Error> Protect(u32 address, u32 length, GuestProtect protect) const;

  MemoryView GetView() const noexcept;
  // The guest address of a host pointer at or above the virtual membase, taken as the low 32 bits
  // of its offset when that is below 4 GiB + 4 KiB. Pass pointers into the virtual views only: a
  // pointer into the plain physical range would name another guest address.
  std::expected<u32, Error> HostToGuest(const void* pointer) const;

 private:
  friend class TitleState;
  friend class GuestAllocator;
  friend struct GuestMemoryTesting;

  explicit GuestMemory(GuestAddressSpace& space);
  ~GuestMemory();

  GuestAddressSpace& GetAddressSpace() const noexcept;

  struct Holder;
  std::unique_ptr<Holder> holder_;
};

}  // namespace kiv::kernel
