// The ELF loader placing arbitrary files in the guest heaps. Files whose segments all fall in one
// window of the 64 KiB-page heap are loaded: a load that succeeds has every segment's bytes at its
// address (file bytes, then zeros) and the base, size and entry of the parsed layout; after the
// window is released the heap holds exactly the pages it held before, so no input leaves memory
// behind for the next. Files reaching outside the window are only parsed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "kernel/memory/address_space.h"
#include "kernel/memory/base_heap.h"
#include "kernel/modules/elf_image.h"
#include "kernel/modules/elf_module.h"
#include "kernel/modules/function_dispatcher.h"
#include "support/fuzz_support.h"

namespace kiv::kernel {
namespace {

using fuzz::Check;

constexpr u32 kWindowBase = 0x82000000;
constexpr u32 kWindowEnd = 0x8A000000;

// Every allocation in the window goes back to the heap.
void ReleaseWindow(BaseHeap& heap) {
  for (u64 at = kWindowBase; at < kWindowEnd;) {
    HeapAllocation info{};
    Check(heap.QueryRegionInfo(static_cast<u32>(at), &info) && info.region_size != 0, "window region query");
    if (info.state != 0) Check(heap.Release(info.allocation_base), "window release");
    at = u64{info.base_address} + info.region_size;
  }
}

bool Overlaps(const ElfSegment& a, const ElfSegment& b) {
  return u64{a.address} < u64{b.address} + b.memory_size && u64{b.address} < u64{a.address} + a.memory_size;
}

}  // namespace
}  // namespace kiv::kernel

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv;
  using namespace kiv::kernel;
  GuestAddressSpace& space = fuzz::AddressSpace();
  static FunctionDispatcher dispatcher(&space);
  BaseHeap& heap = *space.LookupHeap(kWindowBase);
  static const u32 unreserved = [&] {
    ReleaseWindow(heap);
    return heap.GetUnreservedPageCount();
  }();

  const auto layout = ParseElfImage({data, size});
  if (!layout) return 0;
  for (const ElfSegment& segment : layout->segments) {
    // The loader rounds each reservation out to max(alignment, 64 KiB).
    const u64 unit = std::max<u64>(segment.alignment, heap.GetPageSize());
    const u64 start = segment.address / unit * unit;
    const u64 end = std::max(start + unit, (u64{segment.address} + segment.memory_size + unit - 1) / unit * unit);
    if (start < kWindowBase || end > kWindowEnd) return 0;
  }

  ELFModule module(&dispatcher);
  if (module.Load("title", "game:\\title.elf", data, size)) {
    Check(module.IsLoaded(), "loaded flag");
    Check(module.GetBaseAddress() == layout->base_address && module.GetImageSize() == layout->image_size,
          "base and size of the layout");
    Check(module.GetEntryPoint() == layout->entry_point, "entry point");
    const u8* membase = space.GetVirtualMembase();
    for (size_t i = 0; i < layout->segments.size(); ++i) {
      const ElfSegment& s = layout->segments[i];
      bool alone = true;
      for (size_t j = 0; j < layout->segments.size(); ++j) alone &= i == j || !Overlaps(s, layout->segments[j]);
      if (!alone) continue;  // a later segment may overwrite part of it
      const u8* placed = membase + s.address;
      Check(std::memcmp(placed, data + s.offset, s.file_size) == 0, "segment bytes");
      Check(std::all_of(placed + s.file_size, placed + s.memory_size, [](u8 b) { return b == 0; }), "segment zeros");
    }
  }
  module.Unload();
  ReleaseWindow(heap);
  Check(heap.GetUnreservedPageCount() == unreserved, "the window holds no pages after release");
  return 0;
}
