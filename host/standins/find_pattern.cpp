/*
 * Matches a file name against a wildcard pattern in one forward walk, without allocating, and
 * returns to the latest star when a later character fails.
 */
#include "host/standins/find_pattern.h"

#include <cstddef>

namespace kiv::host {
namespace {

char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool MatchFindPattern(std::string_view pattern, std::string_view name) noexcept {
  if (pattern.empty() || pattern == "*" || pattern == "*.*") return true;
  // Greedy match with one backtrack point (the last star): linear in practice, O(n*m) at worst.
  std::size_t p = 0, n = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || FoldAscii(pattern[p]) == FoldAscii(name[n]))) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      // Lets the star take one more byte and tries again: for "*b" on "ab", 'b' fails against 'a',
      // so resume becomes 1 and 'b' then matches.
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace kiv::host
