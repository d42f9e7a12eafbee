#pragma once
// Directory-search patterns: '*' matches any run of bytes, '?' any one byte, letters match ignoring
// ASCII case. An empty pattern, "*" and "*.*" match every name (the last also names without a dot).
#include <string_view>

namespace kiv::host {

bool MatchFindPattern(std::string_view pattern, std::string_view name) noexcept;

}  // namespace kiv::host
