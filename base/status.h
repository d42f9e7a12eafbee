#pragma once
// Conversion between kiv::Error and the NT status codes that guest-facing functions return.
#include <string>

#include "base/types.h"
#include "kiv/error.h"

namespace kiv::kernel {

// An error that carries the status (code 6, "NT status {:08X}").
Error StatusError(u32 status);
// An error as messages write it: its text, then " (code N)" with its code in decimal; an error of
// code 0 reads "Success".
std::string ErrorText(const Error& error);
// The status an error carries, or the default when it carries none.
inline u32 ToXStatus(const Error& error, u32 default_status = 0xC0000002u) noexcept {
  return error.status != 0 ? error.status : default_status;
}

namespace xboxkrnl {
// The Win32 error code of an NT status, after the published mapping, for the statuses this system
// returns; any other status gives 317 (ERROR_MR_MID_NOT_FOUND).
u32 RtlNtStatusToDosError(u32 status) noexcept;
}  // namespace xboxkrnl

}  // namespace kiv::kernel
