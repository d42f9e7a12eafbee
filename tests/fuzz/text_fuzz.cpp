// The text conversions that guest strings and file names go through: UTF-8 and UTF-16 both ways
// (host order and big-endian guest units), Latin-1 and Shift-JIS.
//   input: [mode] [capacity] [text...]; the capacity is the guest buffer size for the guest write.
// Beyond memory safety (ASan sees every buffer at its exact size): a valid round trip is the
// identity, every UTF-8 result is valid UTF-8, malformed input becomes U+FFFD and a second pass
// changes nothing more, lengths agree, and the guest write keeps whole characters inside its buffer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/endian.h"
#include "base/string/latin1.h"
#include "base/string/shift_jis.h"
#include "base/string/utf.h"
#include "support/fuzz_support.h"

namespace kiv {
namespace {

using fuzz::Check;

// Well-formed UTF-8 after the Unicode standard's table of byte sequences, written independently of
// the decoder under test.
bool IsValidUTF8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned lead = *p;
    size_t length;
    unsigned lo = 0x80, hi = 0xBF;
    if (lead <= 0x7F) length = 1;
    else if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead == 0xE0) length = 3, lo = 0xA0;
    else if (lead == 0xED) length = 3, hi = 0x9F;
    else if (lead >= 0xE1 && lead <= 0xEF) length = 3;
    else if (lead == 0xF0) length = 4, lo = 0x90;
    else if (lead == 0xF4) length = 4, hi = 0x8F;
    else if (lead >= 0xF1 && lead <= 0xF3) length = 4;
    else return false;
    if (static_cast<size_t>(end - p) < length) return false;
    for (size_t i = 1; i < length; ++i) {
      const unsigned byte = p[i];
      if (byte < (i == 1 ? lo : 0x80) || byte > (i == 1 ? hi : 0xBF)) return false;
    }
    p += length;
  }
  return true;
}

bool IsValidUTF16(std::u16string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      ++i;
    }
  }
  return true;
}

void CheckUTF8(std::string_view text) {
  const std::u16string utf16 = string::UTF8ToUTF16(text);
  Check(string::UTF16Length(text) == utf16.size(), "UTF16Length disagrees with the conversion");
  Check(IsValidUTF16(utf16), "UTF-8 gave ill-formed UTF-16");
  const std::string back = string::UTF16ToUTF8(utf16);
  Check(IsValidUTF8(back), "the round trip gave ill-formed UTF-8");
  if (IsValidUTF8(text)) Check(back == text, "a valid UTF-8 round trip is not the identity");
  Check(string::UTF16ToUTF8(string::UTF8ToUTF16(back)) == back, "a second pass changed the text");
}

void CheckUTF16(std::u16string_view text) {
  const std::string utf8 = string::UTF16ToUTF8(text);
  Check(IsValidUTF8(utf8), "UTF-16 gave ill-formed UTF-8");
  const std::u16string back = string::UTF8ToUTF16(utf8);
  if (IsValidUTF16(text)) Check(back == text, "a valid UTF-16 round trip is not the identity");
  // The same units in guest order convert alike.
  std::vector<be<u16>> guest(text.begin(), text.end());
  Check(string::GuestUTF16ToUTF8(guest) == utf8, "guest UTF-16 converts unlike host UTF-16");
}

void CheckGuestWrite(std::string_view text, size_t capacity) {
  const std::u16string whole = string::UTF8ToUTF16(text);
  std::vector<be<u16>> out(capacity);
  const size_t written = string::UTF8ToGuestUTF16(text, out);
  Check(written <= capacity, "the guest write reported more units than its buffer holds");
  Check(written <= whole.size(), "the guest write wrote more units than the text has");
  for (size_t i = 0; i < written; ++i) Check(out[i] == whole[i], "the guest write differs from the conversion");
  if (written < whole.size()) {
    // It stops only where the next character does not fit, and never inside a pair.
    const bool pair = whole[written] >= 0xD800 && whole[written] <= 0xDBFF;
    Check(written + (pair ? 2 : 1) > capacity, "the guest write stopped while the next character fitted");
    Check(written == 0 || whole[written] < 0xDC00 || whole[written] > 0xDFFF, "the guest write split a pair");
  }
}

void CheckLatin1(std::string_view text) {
  const std::u16string wide = string::WidenLatin1(text);
  Check(wide.size() == text.size(), "widening changed the length");
  Check(string::NarrowLatin1(wide) == text, "a Latin-1 round trip is not the identity");
  const std::string utf8 = string::Latin1ToUTF8(text);
  Check(IsValidUTF8(utf8), "Latin-1 gave ill-formed UTF-8");
  Check(string::UTF8ToUTF16(utf8) == wide, "Latin-1 as UTF-8 names other characters");
}

void CheckNarrow(std::u16string_view text) {
  const std::string narrow = string::NarrowLatin1(text);
  Check(narrow.size() == text.size(), "narrowing changed the length");
  for (size_t i = 0; i < text.size(); ++i) {
    const char expected = text[i] < 0x100 ? static_cast<char>(text[i]) : '?';
    Check(narrow[i] == expected, "narrowing kept a unit above 0xFF or lost one below");
  }
}

void CheckShiftJIS(std::string_view text) {
  const std::string utf8 = string::ShiftJISToUTF8(text);
  Check(IsValidUTF8(utf8), "Shift-JIS gave ill-formed UTF-8");
  Check(text.empty() == utf8.empty(), "Shift-JIS text lost all its characters or gained some");
}

}  // namespace
}  // namespace kiv

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kiv;
  if (size < 2) return 0;
  const u8 mode = data[0] % 7;
  const size_t capacity = data[1];
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  std::u16string units(text.size() / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(static_cast<u8>(text[2 * i]) | static_cast<u8>(text[2 * i + 1]) << 8);
  }
  switch (mode) {
    case 0: CheckUTF8(text); break;
    case 1: CheckUTF16(units); break;
    case 2: CheckGuestWrite(text, capacity); break;
    case 3: CheckLatin1(text); break;
    case 4: CheckNarrow(units); break;
    case 5: CheckShiftJIS(text); break;
    default:
      CheckUTF8(text);
      CheckUTF16(units);
      break;
  }
  return 0;
}
