#pragma once
// The XEX2 container layout that the file-system stand-in reads and the image builder writes. All
// fields are big-endian. The header starts with the magic, the module flags, the header length
// (which is the file offset of the image data), the offset of the security information and the
// optional-header directory of {key, value} pairs at offset 24.
#include "base/types.h"

namespace kiv::host::xex {

inline constexpr u32 kMagicXEX1 = 0x58455831;
inline constexpr u32 kMagicXEX2 = 0x58455832;

// Raw header.
inline constexpr u32 kModuleFlagsOffset = 4;
inline constexpr u32 kHeaderLengthOffset = 8;
inline constexpr u32 kSecurityInfoOffset = 16;
inline constexpr u32 kDirectoryCountOffset = 20;
inline constexpr u32 kDirectoryOffset = 24;
inline constexpr u32 kDirectoryEntrySize = 8;

// Module flags.
inline constexpr u32 kModuleTitle = 0x01;
inline constexpr u32 kModuleDll = 0x08;
inline constexpr u32 kModulePatch = 0x10;
inline constexpr u32 kModulePatchFull = 0x20;
inline constexpr u32 kModulePatchDelta = 0x40;
inline constexpr u32 kModulePatchFlags = kModulePatch | kModulePatchFull | kModulePatchDelta;

// Optional-header keys.
inline constexpr u32 kKeyResourceInfo = 0x000002FF;
inline constexpr u32 kKeyFileFormatInfo = 0x000003FF;
inline constexpr u32 kKeyDeltaPatchDescriptor = 0x000005FF;
inline constexpr u32 kKeyEntryPoint = 0x00010100;
inline constexpr u32 kKeyImageBaseAddress = 0x00010201;
inline constexpr u32 kKeyImportLibraries = 0x000103FF;
inline constexpr u32 kKeyDefaultStackSize = 0x00020200;
inline constexpr u32 kKeyExecutionInfo = 0x00040006;
inline constexpr u32 kKeyAlternateTitleIDs = 0x000407FF;
inline constexpr u32 kKeyPEExportDirectory = 0x00E10402;

// The key's form (its low byte): the value is the datum, the value word is the datum, the data's size
// stands in its first word, or else the data is (form × 4) bytes at the value's offset.
inline constexpr u32 KeyForm(u32 key) noexcept { return key & 0xFF; }
inline constexpr u32 kFormValue = 0x00;
inline constexpr u32 kFormValueWord = 0x01;
inline constexpr u32 kFormSized = 0xFF;

// Security information.
inline constexpr u32 kSecurityImageSize = 0x004;
inline constexpr u32 kSecurityLoadAddress = 0x110;
inline constexpr u32 kSecurityExportTable = 0x160;
inline constexpr u32 kSecurityPageDescriptorCount = 0x180;
inline constexpr u32 kSecurityPageDescriptors = 0x184;
inline constexpr u32 kPageDescriptorSize = 24;  // u32 (page count << 4 | kind), 20-byte digest

// File format information (key 0x3FF): u32 size, u16 encryption, u16 compression, then for basic
// compression {u32 data bytes, u32 zero bytes} blocks.
inline constexpr u32 kFormatEncryption = 4;
inline constexpr u32 kFormatCompression = 6;
inline constexpr u32 kFormatBasicBlocks = 8;
inline constexpr u16 kCompressionNone = 0;
inline constexpr u16 kCompressionBasic = 1;
inline constexpr u16 kCompressionNormal = 2;
inline constexpr u16 kCompressionDelta = 3;

// Import libraries (key 0x103FF): u32 size, u32 string-table size, u32 library count, the string table
// (zero-terminated names padded to four bytes), then the libraries.
inline constexpr u32 kImportsStringTableSize = 4;
inline constexpr u32 kImportsLibraryCount = 8;
inline constexpr u32 kImportsStringTable = 12;
// One library: u32 size, 20-byte digest, u32 id, u32 version, u32 minimum version, u16 name index,
// u16 record count, then the records' guest addresses.
inline constexpr u32 kLibrarySize = 0;
inline constexpr u32 kLibraryWords = 24;
inline constexpr u32 kLibraryNameIndex = 36;
inline constexpr u32 kLibraryRecordCount = 38;
inline constexpr u32 kLibraryRecords = 40;

// The PE image inside: little-endian headers, machine 0x1F2 (PowerPC, big-endian data).
inline constexpr u16 kPEMachinePowerPC = 0x01F2;
inline constexpr u16 kPEOptionalMagic32 = 0x010B;

}  // namespace kiv::host::xex
