#pragma once
// Case-insensitive comparison and hashing of UTF-8 text, for names that the console matches
// ignoring case (object names). Letters fold by simple one-to-one case mapping: ASCII, Latin-1,
// Latin Extended-A, Greek, Cyrillic and the fullwidth Latin letters; other code points, and bytes
// that are not well-formed UTF-8, compare as they are.
#include <string_view>

#include "base/types.h"

namespace kiv::string {

// The lower-case partner of a code point under the folding above (the code point itself when it
// has none).
char32_t FoldCase(char32_t code_point) noexcept;

// 64-bit FNV-1a over the folded text: texts equal under utf8_equal_case hash alike.
u64 utf8_hash_fnv1a_case(std::string_view text) noexcept;
bool utf8_equal_case(std::string_view a, std::string_view b) noexcept;

// Transparent hash and equality for unordered containers keyed by case-insensitive names, so a
// look-up takes a string view without copying it.
struct CaseInsensitiveHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const noexcept { return static_cast<size_t>(utf8_hash_fnv1a_case(text)); }
};
struct CaseInsensitiveEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return utf8_equal_case(a, b); }
};

}  // namespace kiv::string
