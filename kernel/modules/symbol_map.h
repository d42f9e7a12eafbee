#pragma once
// Symbol maps in the text form that GNU nm prints by default ("<hex address> <type letter> <name>"
// per line), as host programs hand them to the SDK. Malformed lines are skipped, never fatal.
#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/types.h"
#include "kernel/modules/binary_data.h"
#include "kiv/error.h"

namespace kiv::kernel {

struct MapParseOptions {
  u32 address_bias = 0;         // added to every address (32-bit wrap)
  bool functions_only = false;  // keep only type letters T and t
  std::string_view name_prefix;  // keep only names that begin with it; empty keeps all
};

// The symbols in line order; an empty result is the error {3, "no symbols found in the map", 12}.
KIV_EXPORT std::expected<std::vector<BinarySymbol>, Error> ParseNmMapString(std::string_view text,
                                                                           const MapParseOptions& options);
// The same over a host file: {10, "map file {} not found", 1} when it does not exist, {1, "cannot read
// map file {}", 13} when it cannot be read. Other failures of the existence test throw
// std::filesystem::filesystem_error.
KIV_EXPORT std::expected<std::vector<BinarySymbol>, Error> ParseNmMap(const std::filesystem::path& file,
                                                                     const MapParseOptions& options);

}  // namespace kiv::kernel
