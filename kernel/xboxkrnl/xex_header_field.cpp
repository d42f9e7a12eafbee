/*
 * Searches an XEX header's directory in guest memory from front to back and turns the first entry
 * with the key into a value or a guest address. A null header, a failed read or an absent key
 * gives no result.
 */
#include "kernel/xboxkrnl/xex_header_field.h"

#include "base/endian.h"
#include "kernel/xboxkrnl/guest_read.h"
#include "kernel/xecrypt/guest_span.h"

namespace kiv::kernel::xboxkrnl {
namespace {

constexpr u32 kLengthOffset = 8;
constexpr u32 kCountOffset = 20;
constexpr u32 kDirectoryOffset = 24;

struct DirectoryEntry {
  static constexpr bool kGuestLayout = true;
  be<u32> key;
  be<u32> value;
};
static_assert(sizeof(DirectoryEntry) == 8 && GuestLayout<DirectoryEntry>);

}  // namespace

std::optional<u32> FindXexHeaderField(u32 header, u32 key) noexcept {
  if (header == 0) return std::nullopt;
  be<u32> length_word;
  if (!ReadGuest(header + kLengthOffset, length_word)) return std::nullopt;
  const u32 length = length_word;
  // The lower bound also keeps the subtraction below from wrapping.
  if (length < kDirectoryOffset || !xecrypt::GuestInput(header, length)) return std::nullopt;
  be<u32> count_word;
  if (!ReadGuest(header + kCountOffset, count_word)) return std::nullopt;
  // The count is capped by the room in the header: with length 64 and count 100, (64 - 24) / 8 = 5
  // entries are searched.
  const u32 entries = std::min<u32>(count_word, (length - kDirectoryOffset) / sizeof(DirectoryEntry));
  for (u32 i = 0; i < entries; ++i) {
    const u32 entry_address = header + kDirectoryOffset + i * u32{sizeof(DirectoryEntry)};
    DirectoryEntry entry;
    if (!ReadGuest(entry_address, entry)) return std::nullopt;
    if (entry.key != key) continue;
    switch (key & 0xFF) {
      case 0:
        return u32{entry.value};
      case 1:
        return entry_address + 4;
      default:
        return header + entry.value;
    }
  }
  return std::nullopt;
}

}  // namespace kiv::kernel::xboxkrnl
