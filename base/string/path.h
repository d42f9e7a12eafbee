#pragma once
// Path text helpers over UTF-8 with an explicit separator: guest paths use the backslash, host
// paths the slash. Each works on bytes, so a multi-byte character never splits (no separator or
// dot byte occurs inside one).
#include <string>
#include <string_view>

namespace kiv::string {

inline constexpr char kGuestSeparator = '\\';
inline constexpr char kHostSeparator = '/';

// The text after the last separator ("game:\dir\title.xex" -> "title.xex"); the whole text when it
// has none, and empty when it ends with a separator.
std::string_view utf8_find_name_from_path(std::string_view path, char separator = kHostSeparator) noexcept;
// That last component without its extension (the text from its last dot on): "title.xex" -> "title".
std::string utf8_find_base_name_from_path(std::string_view path, char separator = kHostSeparator);
// The text before the last separator ("game:\dir\title.xex" -> "game:\dir"); empty when it has none.
std::string utf8_find_base_path(std::string_view path, char separator = kHostSeparator);
// `left` and `right` joined by one separator (none is doubled); either alone when the other is empty.
std::string utf8_join_paths(std::string_view left, std::string_view right, char separator = kHostSeparator);

// The canonical form under which two guest paths that name one file compare equal: slashes become
// backslashes, repeated separators and "." components go, ".." removes the component before it (never
// the device part before the first separator), a trailing separator goes, and ASCII letters fold to
// lower case, as the console's file names are matched ignoring case.
std::string NormalizeGuestPath(std::string_view path);

// A path with its "." and ".." components resolved, for names a title hands the kernel: backslash
// and slash both separate, runs of separators collapse, "." goes, ".." drops the component before it
// but never climbs above the start, a leading separator stays, and the components join with
// `separator` (no trailing one). Case and the device part are kept: "\??\D:" stays as it is.
std::string utf8_canonicalize_path(std::string_view path, char separator = kGuestSeparator);
// `text` begins with `prefix`, byte for byte.
constexpr bool utf8_starts_with(std::string_view text, std::string_view prefix) noexcept {
  return text.starts_with(prefix);
}

}  // namespace kiv::string
