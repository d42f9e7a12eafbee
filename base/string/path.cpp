/*
 * Splits, joins and normalizes paths purely as text, without asking a file system. The splitting
 * helpers cut at the last separator, and the base name is cut from the result of the name look-up.
 * Both normalizers use a vector of components as a stack that ".." pops, then join what remains
 * with single separators. NormalizeGuestPath sets a device part aside first and folds case, while
 * utf8_canonicalize_path treats a device as an ordinary component.
 */
#include "base/string/path.h"

#include <vector>

namespace kiv::string {

std::string_view utf8_find_name_from_path(std::string_view path, char separator) noexcept {
  const size_t last = path.rfind(separator);
  return last == std::string_view::npos ? path : path.substr(last + 1);
}

std::string utf8_find_base_name_from_path(std::string_view path, char separator) {
  std::string_view name = utf8_find_name_from_path(path, separator);
  // The last dot decides, even a leading one: "a.tar.gz" gives "a.tar" and ".cfg" gives an empty
  // string.
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    name = name.substr(0, dot);
  }
  return std::string(name);
}

std::string utf8_find_base_path(std::string_view path, char separator) {
  const size_t last = path.rfind(separator);
  return last == std::string_view::npos ? std::string() : std::string(path.substr(0, last));
}

std::string utf8_join_paths(std::string_view left, std::string_view right, char separator) {
  // Whole runs of separators go from both sides of the seam, so "a//" and "/b" join as "a/b".
  while (!left.empty() && left.back() == separator) {
    left.remove_suffix(1);
  }
  while (!right.empty() && right.front() == separator) {
    right.remove_prefix(1);
  }
  if (left.empty()) {
    return std::string(right);
  }
  if (right.empty()) {
    return std::string(left);
  }
  std::string joined;
  joined.reserve(left.size() + 1 + right.size());
  joined.append(left).push_back(separator);
  joined.append(right);
  return joined;
}

std::string NormalizeGuestPath(std::string_view path) {
  // The components collected below are views into this copy, so it must stay unchanged until the
  // result is built.
  std::string text(path);
  for (char& c : text) {
    if (c == '/') {
      c = kGuestSeparator;
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  // The device part ("game:") and whether the path starts at a root stay as they are.
  std::string_view rest = text;
  std::string result;
  const size_t first = rest.find(kGuestSeparator);
  // Taking the device off the front keeps it out of reach of "..": "game:/A/../../B" leaves
  // "\a\..\..\b" to walk and ends as "game:\b".
  if (first != std::string_view::npos && first > 0 && rest[first - 1] == ':') {
    result.assign(rest.substr(0, first));
    rest.remove_prefix(first);
  }
  const bool rooted = !rest.empty() && rest.front() == kGuestSeparator;
  std::vector<std::string_view> components;
  while (!rest.empty()) {
    const size_t end = rest.find(kGuestSeparator);
    const std::string_view component = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (component.empty() || component == ".") {
      continue;
    }
    if (component == "..") {
      // With nothing left to drop, ".." vanishes, in a relative path too: "..\a" becomes "a".
      if (!components.empty()) {
        components.pop_back();
      }
      continue;
    }
    components.push_back(component);
  }
  if (rooted) {
    result.push_back(kGuestSeparator);
  }
  for (size_t i = 0; i < components.size(); ++i) {
    if (i != 0) {
      result.push_back(kGuestSeparator);
    }
    result.append(components[i]);
  }
  return result;
}

std::string utf8_canonicalize_path(std::string_view path, char separator) {
  const auto is_separator = [](char c) { return c == '\\' || c == '/'; };
  std::vector<std::string_view> components;
  for (size_t at = 0; at < path.size();) {
    if (is_separator(path[at])) {
      ++at;
      continue;
    }
    size_t end = at;
    while (end < path.size() && !is_separator(path[end])) ++end;
    const std::string_view component = path.substr(at, end - at);
    at = end;
    if (component == ".") continue;
    if (component == "..") {
      if (!components.empty()) components.pop_back();
      continue;
    }
    components.push_back(component);
  }
  std::string result;
  result.reserve(path.size());
  // However many separators lead the path, one is written, in the requested form.
  if (!path.empty() && is_separator(path.front())) result.push_back(separator);
  for (size_t i = 0; i < components.size(); ++i) {
    if (i != 0) result.push_back(separator);
    result.append(components[i]);
  }
  return result;
}

}  // namespace kiv::string
