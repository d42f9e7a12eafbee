#include "base/string/case_fold.h"

namespace kiv::string {
namespace {

// Ill-formed bytes decode to a private value of their own, so they compare only with themselves.
constexpr char32_t kIllFormedBase = 0x110000;

// Decodes one code point at `pos` and advances past it.
char32_t DecodeNext(std::string_view text, size_t& pos) noexcept {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  size_t length = 0;
  char32_t cp = 0;
  char32_t minimum = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07, minimum = 0x10000;
  }
  if (length != 0 && pos + length <= text.size()) {
    bool well_formed = true;
    for (size_t i = 1; i < length; ++i) {
      const unsigned char next = byte(pos + i);
      if ((next & 0xC0) != 0x80) {
        well_formed = false;
        break;
      }
      cp = (cp << 6) | (next & 0x3F);
    }
    if (well_formed && cp >= minimum && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
      pos += length;
      return cp;
    }
  }
  ++pos;
  return kIllFormedBase + lead;
}

}  // namespace

char32_t FoldCase(char32_t c) noexcept {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if (c >= 0x100 && c <= 0x17F) {
    // Pairs of (upper, lower): even/odd up to U+0137 and from U+014A to U+0177, odd/even between
    // U+0139 and U+0148 and from U+0179 to U+017E; U+0130, U+0131, U+0138, U+0149 and U+0178
    // have no partner in this block.
    if ((c <= 0x12F || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) && (c % 2 == 0)) return c + 1;
    if (((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) && (c % 2 == 1)) return c + 1;
    if (c == 0x178) return 0xFF;
    return c;
  }
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 0x20;
  return c;
}

u64 utf8_hash_fnv1a_case(std::string_view text) noexcept {
  u64 hash = 0xCBF29CE484222325ull;
  for (size_t pos = 0; pos < text.size();) {
    char32_t cp = FoldCase(DecodeNext(text, pos));
    do {  // the folded code point's bytes, low first; one byte for ASCII
      hash = (hash ^ (cp & 0xFF)) * 0x100000001B3ull;
      cp >>= 8;
    } while (cp != 0);
  }
  return hash;
}

bool utf8_equal_case(std::string_view a, std::string_view b) noexcept {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const unsigned char x = static_cast<unsigned char>(a[i]);
    const unsigned char y = static_cast<unsigned char>(b[j]);
    if (x < 0x80 && y < 0x80) {  // the common case: two ASCII bytes
      if (x != y && FoldCase(x) != FoldCase(y)) return false;
      ++i, ++j;
      continue;
    }
    if (FoldCase(DecodeNext(a, i)) != FoldCase(DecodeNext(b, j))) return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace kiv::string
