#pragma once
// The checks and layout of a 32-bit big-endian PowerPC ELF executable, before any of it is placed in
// guest memory: every segment is checked first, so a file that fails places nothing.
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "base/types.h"

namespace kiv::kernel {

inline constexpr u32 kElfGuestLimit = 0xA0000000;  // segments must end at or below this address

// A loadable segment (PT_LOAD or PT_DYNAMIC) of the file.
struct ElfSegment {
  u32 offset = 0;
  u32 address = 0;
  u32 file_size = 0;
  u32 memory_size = 0;
  u32 alignment = 1;  // p_align, 1 when it is 0; a power of two
};

struct ElfLayout {
  std::vector<u8> header;  // the first e_ehsize bytes of the file
  u32 entry_point = 0;
  std::vector<ElfSegment> segments;
  u32 base_address = 0;  // the lowest segment address, 0 without segments
  u32 image_size = 0;    // from the base to the highest segment end, 0 without segments
};

struct ElfRejection {
  // Not an ELF file at all (shorter than its header or without the magic): the loader stays silent.
  bool not_elf = false;
  std::string message;  // what the loader logs otherwise
};

std::expected<ElfLayout, ElfRejection> ParseElfImage(std::span<const u8> file);

}  // namespace kiv::kernel
