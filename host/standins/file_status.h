#pragma once
// The NT statuses the host-folder file system answers with, and the error records that carry them.
#include <string>

#include "base/types.h"
#include "kiv/error.h"

namespace kiv::host {

inline constexpr u32 kStatusUnsuccessful = 0xC0000001u;
inline constexpr u32 kStatusAccessViolation = 0xC0000005u;
inline constexpr u32 kStatusAccessDenied = 0xC0000022u;
inline constexpr u32 kStatusObjectNameInvalid = 0xC0000033u;
inline constexpr u32 kStatusObjectNameNotFound = 0xC0000034u;
inline constexpr u32 kStatusObjectNameCollision = 0xC0000035u;
inline constexpr u32 kStatusObjectPathNotFound = 0xC000003Au;
inline constexpr u32 kStatusDiskFull = 0xC000007Fu;
inline constexpr u32 kStatusFileIsADirectory = 0xC00000BAu;
inline constexpr u32 kStatusNotSupported = 0xC00000BBu;
inline constexpr u32 kStatusNotSameDevice = 0xC00000D4u;
inline constexpr u32 kStatusDirectoryNotEmpty = 0xC0000101u;
inline constexpr u32 kStatusNotADirectory = 0xC0000103u;

// Error codes of these records: 10 the name is absent, 3 the name exists (the file exports read
// this one to report "exists"), 2 a bad name, 1 a host failure.
inline constexpr u8 kErrorExists = 3;

inline Error FileError(u8 code, std::string message, u32 status) { return Error(code, std::move(message), status); }
// The record for a failed host call: the errno as an NT status, the message naming the call.
Error HostError(int error_number, std::string_view what);

}  // namespace kiv::host
