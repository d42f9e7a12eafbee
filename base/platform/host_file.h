#pragma once
// Whole or partial reads of host files into memory.
#include <expected>
#include <filesystem>
#include <vector>

#include "base/types.h"
#include "kiv/error.h"

namespace kiv::platform {

// Reads `length` bytes from `offset` (length 0: to the end of the file). A range past the end is cut
// at the end. Fails with code 10 when the file does not exist and code 1 when it cannot be read.
std::expected<std::vector<u8>, Error> ReadHostFile(const std::filesystem::path& file, u64 offset, u64 length);

}  // namespace kiv::platform
