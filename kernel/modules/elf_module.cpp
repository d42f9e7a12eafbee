#include "kernel/modules/elf_module.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/endian.h"
#include "base/log.h"
#include "kernel/log_categories.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/base_heap.h"
#include "kernel/memory/guest_range.h"
#include "kernel/memory/heap_types.h"
#include "kernel/modules/elf_image.h"

namespace kiv::kernel {
namespace {

// Whether every page of the range is committed and writable: a page a failed allocation left merely
// reserved has no host memory behind it.
bool IsCommittedWritable(BaseHeap& heap, u32 address, u32 size) {
  const u64 end = u64{address} + size;
  for (u64 at = address; at < end;) {
    HeapAllocation info{};
    if (!heap.QueryRegionInfo(static_cast<u32>(at), &info) || (info.state & kAllocCommit) == 0 ||
        (info.protect & kProtectWrite) == 0 || info.region_size == 0) {
      return false;
    }
    at = at / heap.GetPageSize() * heap.GetPageSize() + info.region_size;  // the run counts from its page
  }
  return true;
}

}  // namespace

bool ELFModule::IsExecutable() const { return header_.size() >= 28 && LoadBE<u32>(header_.data() + 24) != 0; }

bool ELFModule::Load(std::string_view name, std::string_view path, const void* data, size_t size) {
  name_ = name;
  path_ = path;
  const std::span<const u8> file(static_cast<const u8*>(data), size);
  auto layout = ParseElfImage(file);
  if (!layout) {
    if (!layout.error().not_elf) log::Write(g_system_log, log::kError, "{}", layout.error().message);
    return false;
  }
  entry_point_ = layout->entry_point;
  header_ = std::move(layout->header);
  // Each reservation starts on its segment's alignment, and never inside a heap page. Reservations
  // that overlap become one: committing over a range this module already half holds would leave
  // pages that claim a region they are not part of, which no release gives back.
  struct Reservation {
    BaseHeap* heap;
    u64 start, end;
  };
  std::vector<Reservation> reservations;
  for (const ElfSegment& segment : layout->segments) {
    BaseHeap* heap = address_space_ ? address_space_->LookupHeap(segment.address) : nullptr;
    if (heap == nullptr) {
      log::Write(g_system_log, log::kError, "ELF: Could not allocate memory!");
      return false;
    }
    const u64 unit = std::max<u64>(segment.alignment, heap->GetPageSize());
    const u64 start = segment.address / unit * unit;
    u64 end = (u64{segment.address} + segment.memory_size + unit - 1) / unit * unit;
    if (end <= start) end = start + unit;
    reservations.push_back({heap, start, end});
  }
  std::sort(reservations.begin(), reservations.end(),
            [](const Reservation& a, const Reservation& b) { return a.start < b.start; });
  std::vector<Reservation> merged;
  for (const Reservation& r : reservations) {
    if (!merged.empty() && merged.back().heap == r.heap && r.start < merged.back().end) {
      merged.back().end = std::max(merged.back().end, r.end);
    } else {
      merged.push_back(r);
    }
  }
  for (const Reservation& r : merged) {
    if (!r.heap->AllocFixed(static_cast<u32>(r.start), static_cast<u32>(r.end - r.start), r.heap->GetPageSize(),
                            kAllocReserve | kAllocCommit, kProtectRead | kProtectWrite)) {
      // Memory another module holds already: the check below decides whether it can be written.
      log::Write(g_system_log, log::kError, "ELF: Could not allocate memory!");
    }
  }
  for (const ElfSegment& segment : layout->segments) {
    if (segment.memory_size == 0) continue;
    BaseHeap* heap = address_space_->LookupHeap(segment.address);
    auto bytes = CheckGuestRange(*address_space_, segment.address, segment.memory_size, GuestAccess::kWrite);
    if (!bytes || !IsCommittedWritable(*heap, segment.address, segment.memory_size)) {
      log::Write(g_system_log, log::kError, "ELF: Segment memory at 0x{:08X} is not committed and writable",
                 segment.address);
      return false;
    }
    std::memset(bytes->data(), 0, bytes->size());
    std::memcpy(bytes->data(), file.data() + segment.offset, segment.file_size);
  }
  base_address_ = layout->base_address;
  image_size_ = layout->image_size;
  loaded_ = true;
  return true;
}

bool ELFModule::Unload() {
  loaded_ = false;
  return true;
}

}  // namespace kiv::kernel
