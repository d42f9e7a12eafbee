/*
 * Converts whole strings by applying the per-character conversions to an output sized up front, or
 * by encoding UTF-8 directly.
 */
#include "base/string/latin1.h"

namespace kiv::string {

std::u16string WidenLatin1(std::string_view text) {
  std::u16string out(text.size(), u'\0');
  for (size_t i = 0; i < text.size(); ++i) out[i] = WidenLatin1(text[i]);
  return out;
}

std::string NarrowLatin1(std::u16string_view text) {
  std::string out(text.size(), '\0');
  for (size_t i = 0; i < text.size(); ++i) out[i] = NarrowLatin1(text[i]);
  return out;
}

std::string Latin1ToUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out += c;
    } else {
      // Two bytes cover 0x80 to 0xFF: 0xE9 gives 0xC0 | 0x03 = 0xC3, then 0x80 | 0x29 = 0xA9.
      out += static_cast<char>(0xC0 | (byte >> 6));
      out += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return out;
}

}  // namespace kiv::string
