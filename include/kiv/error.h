#pragma once
// The error record that every fallible operation of the SDK's modules returns.
#include <cstdint>
#include <string>
#include <utility>

namespace kiv {

struct Error {
  std::uint8_t code = 0;   // 1 file read, 2 bad argument or range, 3 no symbols, 6 failed
                           // precondition, 10 not found, 12 missing configuration or binding
  std::string message;
  std::uint32_t status = 0;  // NT status, 0 when none

  Error() = default;
  Error(std::uint8_t c, std::string m, std::uint32_t s = 0) : code(c), message(std::move(m)), status(s) {}
};

}  // namespace kiv
