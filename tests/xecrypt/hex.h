#pragma once
// Hex strings for test vectors and random byte strings for comparisons against the oracle.
#include <random>
#include <string_view>
#include <vector>

#include "base/types.h"

namespace kiv::test {

inline std::vector<u8> Hex(std::string_view text) {
  std::vector<u8> out;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    if (text[i] == ' ') {
      --i;
      continue;
    }
    out.push_back(static_cast<u8>(nibble(text[i]) << 4 | nibble(text[i + 1])));
  }
  return out;
}

inline std::vector<u8> RandomBytes(std::mt19937_64& rng, size_t count) {
  std::vector<u8> out(count);
  for (auto& b : out) b = static_cast<u8>(rng());
  return out;
}

}  // namespace kiv::test
