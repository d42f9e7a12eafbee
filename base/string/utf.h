#pragma once
// UTF-8 and UTF-16 conversions. Host-side text is UTF-8 in std::string and UTF-16 in char16_t;
// guest UTF-16 sits in guest memory as big-endian units. Malformed input never fails: each
// ill-formed sequence (the maximal invalid subpart of UTF-8, an unpaired surrogate of UTF-16)
// becomes one U+FFFD.
#include <span>
#include <string>
#include <string_view>

#include "base/endian.h"

namespace kiv::string {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

std::u16string UTF8ToUTF16(std::string_view utf8);
std::string UTF16ToUTF8(std::u16string_view utf16);

// The number of UTF-16 units UTF8ToUTF16 gives for this text.
size_t UTF16Length(std::string_view utf8) noexcept;

// Guest (big-endian) UTF-16 to UTF-8.
std::string GuestUTF16ToUTF8(std::span<const be<u16>> utf16);
// Writes the text as guest UTF-16 into `out`, whole characters only (a surrogate pair is never
// split), and returns the units written. No terminator is added.
size_t UTF8ToGuestUTF16(std::string_view utf8, std::span<be<u16>> out) noexcept;

}  // namespace kiv::string
