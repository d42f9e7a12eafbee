#pragma once
// CRC-32 of IEEE 802.3 (reflected, polynomial 0xEDB88320), continued from a previous result: the
// start is inverted on the way in and the result on the way out, so a start of 0 gives the standard
// CRC of the bytes and one call's result continues over more bytes.
#include <cstddef>

#include "base/types.h"

namespace kiv::kernel::xboxkrnl {

u32 Crc32(u32 start, const u8* data, size_t length) noexcept;

}  // namespace kiv::kernel::xboxkrnl
