/*
 * Names the status words so that exports return the same values for the same outcome. Success is
 * plain zero, and each other value here starts with 0xC, the NT error severity, so a test of the
 * top two bits tells failure from success.
 */
#pragma once
// NT statuses the memory and object-manager exports return.
#include "base/types.h"

namespace kiv::kernel::xboxkrnl {

inline constexpr u32 kStatusSuccess = 0x00000000;
inline constexpr u32 kStatusUnsuccessful = 0xC0000001;
inline constexpr u32 kStatusAccessViolation = 0xC0000005;
inline constexpr u32 kStatusInvalidHandle = 0xC0000008;
inline constexpr u32 kStatusInvalidParameter = 0xC000000D;
inline constexpr u32 kStatusNoMemory = 0xC0000017;
inline constexpr u32 kStatusAccessDenied = 0xC0000022;
inline constexpr u32 kStatusBufferTooSmall = 0xC0000023;
inline constexpr u32 kStatusObjectTypeMismatch = 0xC0000024;
inline constexpr u32 kStatusObjectNameNotFound = 0xC0000034;
inline constexpr u32 kStatusInvalidPageProtection = 0xC0000045;
inline constexpr u32 kStatusMemoryNotAllocated = 0xC00000A0;
inline constexpr u32 kStatusNotFound = 0xC0000225;

}  // namespace kiv::kernel::xboxkrnl
