/*
 * Turns a guest string record into trimmed host text in two guest copies, first the record and
 * then its buffer. Each range is looked up before it is copied, and a failure of either step
 * becomes an access violation error.
 */
#include "kernel/xboxkrnl/guest_ansi_string.h"

#include "base/endian.h"
#include "base/status.h"
#include "kernel/memory/guest_copy.h"
#include "kernel/memory/guest_range.h"
#include "kernel/xboxkrnl/counted_string.h"

namespace kiv::kernel::xboxkrnl {
namespace {

constexpr u32 kStatusAccessViolation = 0xC0000005;

bool CopyGuest(const GuestAddressSpace& space, u32 address, void* destination, u32 length) noexcept {
  detail::GuestRangeFailure failure;
  // The copy reports failure too, so a range that was found can still end in an error.
  const u8* source = detail::FindGuestRange(space, address, length, GuestAccess::kRead, &failure);
  return source && GuestCopy(destination, source, length) == 0;
}

}  // namespace

std::expected<std::string, Error> GuestAnsiStringToString(const GuestAddressSpace& space, u32 record) {
  if (record == 0) return std::string();
  X_ANSI_STRING ansi;
  if (!CopyGuest(space, record, &ansi, sizeof(ansi))) return std::unexpected(StatusError(kStatusAccessViolation));
  const u32 length = ansi.length;
  if (length == 0) return std::string();
  // Sized by the record's length, not by a terminator, so zero bytes inside the text are kept.
  std::string text(length, '\0');
  if (!CopyGuest(space, ansi.buffer, text.data(), length)) return std::unexpected(StatusError(kStatusAccessViolation));
  constexpr std::string_view kTrimmed = " \t\r\n";
  const size_t first = text.find_first_not_of(kTrimmed);
  // Text of nothing but blanks comes back empty.
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(kTrimmed);
  return text.substr(first, last - first + 1);
}

}  // namespace kiv::kernel::xboxkrnl
