#pragma once
// The optional-header search of an XEX header in guest memory, as the guest sees the result: for a
// key whose low byte is 0 the value itself, for low byte 1 the guest address of the value word in
// the header's directory, for other keys the guest address of the data (header + value).
//
// The header is trusted no further than its checks: its length (the be32 at +8, read once) must
// be at least 24 and the whole span readable, and the directory (count at +20, 8-byte entries of
// key and value from +24) is searched only inside that span.
#include <optional>

#include "base/types.h"

namespace kiv::kernel::xboxkrnl {

std::optional<u32> FindXexHeaderField(u32 header, u32 key) noexcept;

}  // namespace kiv::kernel::xboxkrnl
