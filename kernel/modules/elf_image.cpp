/*
 * Reads the big-endian header and program headers of an ELF file and turns them into a layout,
 * without touching guest memory. Checks run from the magic to the single segments, and the first
 * failure ends the parse with a rejection. The loader can then index the file by the returned
 * offsets and sizes without checking them again.
 */
#include "kernel/modules/elf_image.h"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "base/endian.h"

namespace kiv::kernel {
namespace {

constexpr u64 kHeaderSize = 52;
constexpr u64 kProgramHeaderSize = 32;
constexpr u32 kTypeLoad = 1;
constexpr u32 kTypeDynamic = 2;

std::unexpected<ElfRejection> Reject(std::string message) { return std::unexpected(ElfRejection{false, std::move(message)}); }

}  // namespace

std::expected<ElfLayout, ElfRejection> ParseElfImage(std::span<const u8> file) {
  const u8* p = file.data();
  const u64 size = file.size();
  // The size test must come first: it covers the fixed header reads below, up to byte 51.
  if (size < kHeaderSize || p[0] != 0x7F || p[1] != 'E' || p[2] != 'L' || p[3] != 'F') {
    return std::unexpected(ElfRejection{true, {}});
  }
  if (p[4] != 1) return Reject("ELF: Could not load ELF because it isn't a 32 bit file!");
  if (LoadBE<u16>(p + 16) != 2) return Reject("ELF: Could not load ELF because it isn't executable!");
  if (const u16 machine = LoadBE<u16>(p + 18); machine != 20) {
    return Reject(fmt::format("ELF: Could not load ELF because target machine is not PPC! (target: {})", machine));
  }
  const u32 phoff = LoadBE<u32>(p + 28);
  if (phoff == 0) return Reject("ELF: File doesn't have a program header!");
  ElfLayout layout;
  layout.entry_point = LoadBE<u32>(p + 24);
  if (layout.entry_point == 0) return Reject("ELF: Executable has no entry point!");
  const u16 ehsize = LoadBE<u16>(p + 40);
  if (ehsize < kHeaderSize || ehsize > size) return Reject("ELF: The ELF header size is invalid!");
  if (LoadBE<u16>(p + 42) != kProgramHeaderSize) {
    return Reject("ELF: The program header entries have an unsupported size!");
  }
  const u16 phnum = LoadBE<u16>(p + 44);
  // Sums of file fields are taken in 64 bits: in 32 bits they wrap past the checks.
  if (u64{phoff} + kProgramHeaderSize * phnum > size) return Reject("ELF: The program header table is outside the file!");
  layout.header.assign(p, p + ehsize);

  u64 lowest = UINT64_MAX;
  u64 highest = 0;
  for (u32 i = 0; i < phnum; ++i) {
    const u8* ph = p + phoff + kProgramHeaderSize * i;
    const u32 type = LoadBE<u32>(ph);
    if (type != kTypeLoad && type != kTypeDynamic) continue;
    ElfSegment segment{LoadBE<u32>(ph + 4), LoadBE<u32>(ph + 8), LoadBE<u32>(ph + 16), LoadBE<u32>(ph + 20),
                       LoadBE<u32>(ph + 28)};
    // File bytes may not exceed the memory size, since the loader clears `memory_size` bytes and
    // then copies `file_size` bytes into them.
    if (segment.file_size > segment.memory_size || u64{segment.offset} + segment.file_size > size ||
        u64{segment.address} + segment.memory_size > kElfGuestLimit) {
      return Reject("ELF: A segment lies outside the file or the address range!");
    }
    // ELF treats alignments 0 and 1 alike as no constraint, and the loader divides by this value.
    if (segment.alignment == 0) segment.alignment = 1;
    if (!std::has_single_bit(segment.alignment)) return Reject("ELF: A segment alignment is not a power of 2!");
    lowest = std::min<u64>(lowest, segment.address);
    highest = std::max<u64>(highest, u64{segment.address} + segment.memory_size);
    // Only an empty segment placed exactly at 0xA0000000 gets this far, as its end does not exceed
    // the limit.
    if (segment.address >= kElfGuestLimit) {
      return Reject(fmt::format("ELF: Segment address 0x{:08X} is outside the guest address range", segment.address));
    }
    layout.segments.push_back(segment);
  }
  // A file without loadable segments is still accepted, and the starting value of `lowest` must
  // not leak into the base.
  if (!layout.segments.empty()) {
    layout.base_address = static_cast<u32>(lowest);
    // The size includes gaps: segments at 0x82000000 of 0x1000 bytes and 0x82010000 of 0x2000
    // bytes give 0x12000.
    layout.image_size = static_cast<u32>(highest - lowest);
  }
  return layout;
}

}  // namespace kiv::kernel
