#pragma once
// The guest kernel block: one 672-byte block of the guest system heap holding the console kernel's
// object-type records, the idle, title and system process blocks, the TLS spin lock, the USB
// boot-enumeration event and fifteen fixed words that kernel variables point at. Titles and the
// kernel exports read it, so its layout is the console's, big-endian.
#include <optional>
#include <span>

#include "base/types.h"

namespace kiv::kernel {

enum class ObjectKind : u8;

inline constexpr u32 kKernelBlockSize = 0x2A0;
inline constexpr u32 kKernelBlockAlignment = 32;

inline constexpr u32 kObjectTypeRecordSize = 28;
inline constexpr u32 kObjectTypeRecordCount = 10;
inline constexpr u32 kKernelBlockHeaderOffset = 0x118;
inline constexpr u32 kIdleProcessOffset = 0x128;
inline constexpr u32 kTitleProcessBlockOffset = 0x188;
inline constexpr u32 kSystemProcessOffset = 0x1E8;
inline constexpr u32 kProcessBlockSize = 96;
inline constexpr u32 kKernelBlockTLSLockOffset = 0x250;
inline constexpr u32 kUsbBootEnumerationEventOffset = 0x254;
inline constexpr u32 kFixedWordsOffset = 0x264;
inline constexpr u32 kFixedWordCount = 15;

// Fields of a process block.
inline constexpr u32 kProcessThreadListOffset = 0x04;
inline constexpr u32 kProcessQuantumOffset = 0x0C;
inline constexpr u32 kProcessInfoBytesOffset = 0x18;
inline constexpr u32 kProcessKernelStackSizeOffset = 0x1C;
inline constexpr u32 kProcessTLSRawDataAddressOffset = 0x20;
inline constexpr u32 kProcessTLSDataSizeOffset = 0x24;
inline constexpr u32 kProcessTLSRawDataSizeOffset = 0x28;
inline constexpr u32 kProcessTLSSlotSizeOffset = 0x2C;
inline constexpr u32 kProcessTypeOffset = 0x2F;
inline constexpr u32 kProcessTLSBitmapOffset = 0x30;
inline constexpr u32 kProcessSecondListOffset = 0x54;

// Offset of a kind's object-type record in the block; none for kinds without one.
std::optional<u32> ObjectTypeRecordOffset(ObjectKind kind) noexcept;

// Sets the first `slots` bits of a process block's 32-byte TLS bitmap, most significant bit of the
// first word first, and clears the others.
void WriteTLSBitmap(std::span<u8, 32> bitmap, u32 slots) noexcept;

// Writes the whole block for a block at `guest_base`; the title and system processes get
// `title_slots` and `system_slots` TLS slots.
void WriteKernelBlock(std::span<u8, kKernelBlockSize> block, u32 guest_base, u32 title_slots,
                      u32 system_slots) noexcept;

}  // namespace kiv::kernel
