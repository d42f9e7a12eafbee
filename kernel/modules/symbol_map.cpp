/*
 * Turns nm-style text into symbols in two layers. ParseNmMap checks that a host file exists, reads
 * it whole and hands the bytes to ParseNmMapString, which cuts them into lines and lets ParseLine
 * accept or skip each one. The filters and the address bias are applied per line, so a skipped
 * line leaves nothing behind. No state is kept between calls.
 */
#include "kernel/modules/symbol_map.h"

#include <system_error>

#include <fmt/format.h>

#include "base/platform/host_file.h"

namespace kiv::kernel {
namespace {

int HexDigit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Case makes no difference for code and data letters, but only a capital U counts as undefined.
// Weak, absolute and other symbols fall to kOther.
u8 KindOf(char type) noexcept {
  switch (type) {
    case 'T':
    case 't':
      return BinarySymbol::kFunction;
    case 'B':
    case 'D':
    case 'R':
    case 'b':
    case 'd':
    case 'r':
      return BinarySymbol::kData;
    case 'U':
      return BinarySymbol::kUndefined;
    default:
      return BinarySymbol::kOther;
  }
}

// One line into a symbol, or false when the line is skipped.
bool ParseLine(std::string_view line, const MapParseOptions& options, BinarySymbol& out) {
  // A line that begins with a space is skipped, which is how nm prints undefined symbols without
  // an address.
  const size_t space = line.find(' ');
  if (space == std::string_view::npos || space == 0) return false;
  // The leading hexadecimal digits of the address field; the value must fit 32 bits.
  u64 address = 0;
  size_t digits = 0;
  for (; digits < space; ++digits) {
    const int d = HexDigit(line[digits]);
    if (d < 0) break;
    address = address << 4 | static_cast<u64>(d);
    // Tested after each digit, so the 64-bit value cannot overflow. Leading zeros do no harm:
    // 0000000082000000 passes as 0x82000000.
    if (address > 0xFFFFFFFFull) return false;
  }
  if (digits == 0) return false;
  size_t at = space;
  while (at < line.size() && line[at] == ' ') ++at;
  if (at >= line.size()) return false;
  const char type = line[at++];
  while (at < line.size() && line[at] == ' ') ++at;
  if (at >= line.size()) return false;
  // The name runs to the end of the line, so spaces inside it, as in demangled C++ names, are
  // kept.
  const std::string_view name = line.substr(at);
  if (options.functions_only && type != 'T' && type != 't') return false;
  if (!options.name_prefix.empty() && !name.starts_with(options.name_prefix)) return false;
  out.name.assign(name);
  // Because the sum wraps, a bias of 0xFFFFF000 moves 0x82001000 down to 0x82000000.
  out.address = static_cast<u32>(address) + options.address_bias;
  out.size = 0;
  out.kind = KindOf(type);
  return true;
}

}  // namespace

std::expected<std::vector<BinarySymbol>, Error> ParseNmMapString(std::string_view text, const MapParseOptions& options) {
  std::vector<BinarySymbol> symbols;
  symbols.reserve(text.size() / 32);
  while (!text.empty()) {
    const size_t end = text.find('\n');
    // Without a newline `end` is npos: this takes all that remains and the next statement empties
    // the text, so an unterminated last line is still parsed.
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    BinarySymbol symbol;
    if (ParseLine(line, options, symbol)) symbols.push_back(std::move(symbol));
  }
  if (symbols.empty()) return std::unexpected(Error(3, "no symbols found in the map", 12));
  return symbols;
}

std::expected<std::vector<BinarySymbol>, Error> ParseNmMap(const std::filesystem::path& file, const MapParseOptions& options) {
  std::error_code error;
  const bool exists = std::filesystem::exists(file, error);
  // These three errors mean that there is no such file and end in the "not found" result below.
  if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory &&
      error != std::errc::filename_too_long) {
    throw std::filesystem::filesystem_error("cannot test whether the map file exists", file, error);
  }
  if (!exists) return std::unexpected(Error(10, fmt::format("map file {} not found", file.string()), 1));
  auto bytes = platform::ReadHostFile(file, 0, 0);
  if (!bytes) return std::unexpected(Error(1, fmt::format("cannot read map file {}", file.string()), 13));
  return ParseNmMapString(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), options);
}

}  // namespace kiv::kernel
