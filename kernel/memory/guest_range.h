#pragma once
// The one door for bulk access to guest memory from host code: a guest address and length become a
// host span only after the range is checked against the heaps. No caller forms membase + address +
// length by hand.
#include <expected>
#include <span>

#include "base/types.h"
#include "kiv/error.h"

namespace kiv::kernel {

class GuestAddressSpace;

// What every page of the range must allow: nothing (mapped is enough), reading, or writing.
enum class GuestAccess : u8 { kNone = 0, kRead = 1, kWrite = 2 };

// The host bytes of [address, address + length) when the range stays inside one heap and every
// heap page of it has the needed access in its current guest protect; else an error of code 2:
//   "guest range 0x{:08X} length {} wraps the address space"
//   "guest address 0x{:08X} is in no heap"
//   "guest range 0x{:08X} length {} crosses the end of its heap"
//   "guest page 0x{:08X} is not mapped with the needed access"
// Writing needs the read and the write bit (a write-only page has no host access). Reserved or
// committed does not matter: a reserved page with a suitable protect passes. The check
// and a later access are not atomic against other threads changing the pages.
std::expected<std::span<u8>, Error> CheckGuestRange(const GuestAddressSpace& space, u32 address, u32 length,
                                                    GuestAccess access);

// The host bytes of a range of guest physical memory, as the XMA decoder reaches its buffers: the
// physical address (address & 0x1FFFFFFF) and length give a span of the physical view when the range
// ends at or below 0x20000000 and every page of it has the needed access in the physical heap's
// page records (the parent of the three physical views, whose protects change those pages too);
// else an error of code 2:
//   "physical range 0x{:08X} length {} passes the end of physical memory"
//   "physical page 0x{:08X} is not mapped with the needed access"
std::expected<std::span<u8>, Error> CheckPhysicalRange(const GuestAddressSpace& space, u32 address, u32 length,
                                                       GuestAccess access);

namespace detail {
// Which check failed, and at which address (the page for an access failure).
struct GuestRangeFailure {
  u8 check = 0;
  u32 address = 0;
};
// The checks alone, for the copy paths: the host pointer, or null with the failure filled in.
u8* FindGuestRange(const GuestAddressSpace& space, u32 address, u32 length, GuestAccess access,
                   GuestRangeFailure* failure) noexcept;
// The error of a failed check.
Error GuestRangeError(const GuestRangeFailure& failure, u32 address, u32 length);
// The needed-access error for the heap page that holds a guest address inside a heap: what the
// check would have said had the page been taken away before it ran (for copies that lost a page
// midway).
Error GuestPageAccessError(const GuestAddressSpace& space, u32 address);
}  // namespace detail

}  // namespace kiv::kernel
