// The ELF executable checks over arbitrary bytes: a file that passes has every segment inside the
// file and below the guest limit, and a base and size that cover exactly its segments.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kernel/modules/elf_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv;
  auto layout = kernel::ParseElfImage({data, size});
  if (!layout) {
    if (layout.error().not_elf != layout.error().message.empty()) std::abort();
    return 0;
  }
  u64 lowest = UINT64_MAX, highest = 0;
  for (const kernel::ElfSegment& s : layout->segments) {
    if (s.file_size > s.memory_size || u64{s.offset} + s.file_size > size) std::abort();
    if (u64{s.address} + s.memory_size > kernel::kElfGuestLimit || (s.alignment & (s.alignment - 1)) != 0) std::abort();
    lowest = std::min<u64>(lowest, s.address);
    highest = std::max<u64>(highest, u64{s.address} + s.memory_size);
  }
  if (layout->segments.empty() ? (layout->base_address != 0 || layout->image_size != 0)
                               : (layout->base_address != lowest || layout->image_size != highest - lowest)) {
    std::abort();
  }
  if (layout->header.size() < 52 || layout->header.size() > size || layout->entry_point == 0) std::abort();
  return 0;
}
