#pragma once
// Where the first sample title keeps its code and data, shared by its translated library, the
// program that writes its executable and the tests that read its result.
#include <cstdint>

namespace kiv::samples::first_title {

inline constexpr std::uint32_t kImageBase = 0x82000000;
inline constexpr std::uint32_t kImageSize = 0x20000;  // a multiple of 64 KiB
inline constexpr std::uint32_t kCodeRVA = 0x1000;
inline constexpr std::uint32_t kCodeSize = 0x1000;
inline constexpr std::uint32_t kDataRVA = 0x10000;
inline constexpr std::uint32_t kDataSize = 0x100;

inline constexpr std::uint32_t kEntry = kImageBase + kCodeRVA;       // the title's main function
inline constexpr std::uint32_t kStubThunk = kEntry + 0x10;           // the call thunk of the stub
inline constexpr std::uint32_t kResult = kImageBase + kDataRVA;      // the word the title writes
inline constexpr std::uint32_t kVersionSlot = kResult + 0x10;        // &XboxKrnlVersion, bound at load
inline constexpr std::uint32_t kStubSlot = kResult + 0x20;           // the stub's import slot

inline constexpr std::uint16_t kXboxKrnlVersionOrdinal = 344;
inline constexpr std::uint16_t kStubOrdinal = 5;  // DumpGetRawDumpInfo, a logging stub

// What the title writes: the kernel's major version in the high half, its QFE in the low half.
constexpr std::uint32_t ResultFor(std::uint16_t major, std::uint16_t qfe) { return std::uint32_t{major} << 16 | qfe; }

}  // namespace kiv::samples::first_title
