#pragma once
// Object and file names that titles pass as X_ANSI_STRING records, as host text.
#include <expected>
#include <string>

#include "base/types.h"
#include "kiv/error.h"

namespace kiv::kernel {
class GuestAddressSpace;
}

namespace kiv::kernel::xboxkrnl {

// The text of the X_ANSI_STRING at `record`: empty for a null record or a length of 0, else the
// first `length` bytes of its buffer with spaces, tabs, CRs and LFs trimmed from both ends. A record
// or buffer that cannot be read gives an error with status 0xC0000005.
std::expected<std::string, Error> GuestAnsiStringToString(const GuestAddressSpace& space, u32 record);

}  // namespace kiv::kernel::xboxkrnl
