#pragma once
// The counted-string record of the ANSI and the Unicode strings (one guest layout for both): the
// length and the buffer's size in bytes, without a terminator, and the buffer's guest address.
#include "base/endian.h"
#include "base/types.h"

namespace kiv::kernel::xboxkrnl {

struct X_ANSI_STRING {
  static constexpr bool kGuestLayout = true;
  be<u16> length;
  be<u16> maximum_length;
  be<u32> buffer;
};
KIV_ASSERT_OFFSET(X_ANSI_STRING, maximum_length, 2);
KIV_ASSERT_OFFSET(X_ANSI_STRING, buffer, 4);
static_assert(sizeof(X_ANSI_STRING) == 8);

using X_UNICODE_STRING = X_ANSI_STRING;

}  // namespace kiv::kernel::xboxkrnl
