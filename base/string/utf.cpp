#include "base/string/utf.h"

namespace kiv::string {
namespace {

// Decodes one character and advances; an ill-formed sequence gives U+FFFD and consumes its
// maximal subpart (at least one byte), as the Unicode standard recommends.
char32_t DecodeUTF8(const unsigned char*& p, const unsigned char* end) noexcept {
  const unsigned char lead = *p++;
  if (lead < 0x80) return lead;
  int extra;
  char32_t code;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the first continuation byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1, code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2, code = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;  // no overlong forms
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3, code = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return kReplacementCharacter;
  }
  for (int i = 0; i < extra; ++i, lo = 0x80, hi = 0xBF) {
    if (p == end || *p < lo || *p > hi) return kReplacementCharacter;
    code = (code << 6) | (*p++ & 0x3F);
  }
  return code;
}

template <typename Unit>
char32_t DecodeUTF16(const Unit*& p, const Unit* end) noexcept {
  const char16_t unit = static_cast<char16_t>(*p++);
  if (unit < 0xD800 || unit > 0xDFFF) return unit;
  if (unit <= 0xDBFF && p != end) {
    const char16_t low = static_cast<char16_t>(*p);
    if (low >= 0xDC00 && low <= 0xDFFF) {
      ++p;
      return 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (low - 0xDC00);
    }
  }
  return kReplacementCharacter;
}

void AppendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Calls emit(unit) for the UTF-16 form of each character of the text, stopping when it returns
// false at the start of a character; its second argument is the number of units the character
// takes (1 or 2), and 0 for the second unit of a pair.
template <typename Emit>
void ForEachUTF16(std::string_view utf8, Emit emit) {
  auto p = reinterpret_cast<const unsigned char*>(utf8.data());
  const auto end = p + utf8.size();
  while (p != end) {
    const char32_t c = DecodeUTF8(p, end);
    if (c < 0x10000) {
      if (!emit(static_cast<char16_t>(c), 1)) return;
    } else {
      if (!emit(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)), 2)) return;
      emit(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)), 0);
    }
  }
}

template <typename Unit>
std::string ToUTF8(const Unit* p, const Unit* end) {
  std::string out;
  out.reserve(static_cast<size_t>(end - p));
  while (p != end) AppendUTF8(out, DecodeUTF16(p, end));
  return out;
}

}  // namespace

std::u16string UTF8ToUTF16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  ForEachUTF16(utf8, [&](char16_t unit, int) {
    out += unit;
    return true;
  });
  return out;
}

std::string UTF16ToUTF8(std::u16string_view utf16) { return ToUTF8(utf16.data(), utf16.data() + utf16.size()); }

size_t UTF16Length(std::string_view utf8) noexcept {
  size_t count = 0;
  ForEachUTF16(utf8, [&](char16_t, int) {
    ++count;
    return true;
  });
  return count;
}

std::string GuestUTF16ToUTF8(std::span<const be<u16>> utf16) {
  return ToUTF8(utf16.data(), utf16.data() + utf16.size());
}

size_t UTF8ToGuestUTF16(std::string_view utf8, std::span<be<u16>> out) noexcept {
  size_t written = 0;
  ForEachUTF16(utf8, [&](char16_t unit, int needed) {
    if (written + static_cast<size_t>(needed) > out.size()) return false;
    out[written++] = unit;
    return true;
  });
  return written;
}

}  // namespace kiv::string
