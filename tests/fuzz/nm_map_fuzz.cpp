// The nm symbol-map parser over arbitrary text: the first byte picks the filters. Every symbol has a
// name without line breaks that starts with the prefix, and the functions-only filter keeps functions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kernel/modules/symbol_map.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv;
  if (size == 0) return 0;
  kernel::MapParseOptions options;
  options.functions_only = (data[0] & 1) != 0;
  options.name_prefix = (data[0] & 2) != 0 ? std::string_view("kiv_") : std::string_view();
  options.address_bias = (data[0] & 4) != 0 ? 0x80000000u : 0u;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto symbols = kernel::ParseNmMapString(text, options);
  if (!symbols) {
    if (symbols.error().code != 3) std::abort();
    return 0;
  }
  for (const kernel::BinarySymbol& s : *symbols) {
    if (s.name.empty() || s.name.find('\n') != std::string::npos || s.name.front() == ' ') std::abort();
    if (!s.name.starts_with(options.name_prefix)) std::abort();
    if (options.functions_only && s.kind != kernel::BinarySymbol::kFunction) std::abort();
  }
  return 0;
}
