// Canonical guest paths from any text: the result is a fixed point, never holds a "." or ".."
// component, an empty component or the other separator, keeps a leading separator exactly when the
// input has one, and is never longer than the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/string/path.h"

namespace {

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "canonical_path_fuzz: %s\n", what);
    std::abort();
  }
}

void CheckCanonical(std::string_view input, char separator) {
  const std::string canonical = kiv::string::utf8_canonicalize_path(input, separator);
  Check(kiv::string::utf8_canonicalize_path(canonical, separator) == canonical, "not idempotent");
  Check(canonical.size() <= input.size(), "longer than the input");
  const bool rooted = !input.empty() && (input.front() == '\\' || input.front() == '/');
  Check(rooted == (!canonical.empty() && canonical.front() == separator), "leading separator changed");
  const char other = separator == '\\' ? '/' : '\\';
  Check(canonical.find(other) == std::string::npos, "mixed separators");
  std::string_view rest = canonical;
  if (rooted) rest.remove_prefix(1);
  while (!rest.empty()) {
    const size_t end = rest.find(separator);
    const std::string_view component = rest.substr(0, end);
    Check(!component.empty(), "empty component");
    Check(component != "." && component != "..", "climbing component left");
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    Check(end == std::string_view::npos || !rest.empty(), "trailing separator");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckCanonical(input, '\\');
  CheckCanonical(input, '/');
  return 0;
}
