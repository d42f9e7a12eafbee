#pragma once
// 8-bit guest text is Latin-1: widening takes each byte as the code point of the same value;
// narrowing keeps code points below 256 and writes '?' for every other one.
#include <string>
#include <string_view>

#include "base/types.h"

namespace kiv::string {

constexpr char16_t WidenLatin1(char c) noexcept { return static_cast<char16_t>(static_cast<unsigned char>(c)); }
constexpr char NarrowLatin1(char16_t c) noexcept { return c < 0x100 ? static_cast<char>(c) : '?'; }

std::u16string WidenLatin1(std::string_view text);
std::string NarrowLatin1(std::u16string_view text);

// Latin-1 text as UTF-8, for host-side use (log messages, host paths).
std::string Latin1ToUTF8(std::string_view text);

}  // namespace kiv::string
