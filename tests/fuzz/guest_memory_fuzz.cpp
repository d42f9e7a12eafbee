// The checked front end of guest memory: string reads and range checks at guest-chosen addresses
// and lengths, over two small windows of pages (4 KiB pages at 0x20000000, 64 KiB pages at
// 0x50000000) that each input lays out as free, reserved or committed pages with any protect.
//   input: [per window page: state, protect] [page contents] [queries...]
// A range check equals the model of the window (wrap, heap, heap end, then the first page without
// the needed access); a string read equals reading one unit at a time through one-unit checks (the
// text up to the terminator or the limit, or the error of the first unit that cannot be read); and
// nothing outside the guest views is touched (a stray host access faults).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/endian.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/guest_memory.h"
#include "support/fuzz_support.h"

namespace kiv::kernel {

struct GuestMemoryTesting {
  static GuestMemory* Make(GuestAddressSpace& space) { return new GuestMemory(space); }
};

namespace {

using fuzz::Check;

struct Window {
  u32 base;
  u32 page;
  u32 pages;
};
constexpr Window kWindows[] = {{0x20000000, 0x1000, 8}, {0x50000000, 0x10000, 4}};
constexpr u32 kMargin = 2;  // free pages on either side that queries may reach
constexpr u32 kProtects[] = {0, kProtectRead, kProtectWrite, kProtectRead | kProtectWrite,
                             kProtectRead | kProtectNoCache, kProtectRead | kProtectWriteCombine, 0xB};
constexpr u32 kMaxQueries = 16;
constexpr u32 kMaxText = 0x12000;  // past two 64 KiB page ends, past the whole 4 KiB window

struct Layout {
  u32 protect[2][8] = {};  // the guest protect of each window page; 0 for a free page
  bool in_use[2][8] = {};
};

GuestAddressSpace& Space() { return fuzz::AddressSpace(); }
BaseHeap& HeapOf(const Window& w) { return *Space().LookupHeap(w.base); }

// Releases the pages of the last input. A release leaves the host access as it was, so each
// committed page is made read-write first: every input starts from the same host state.
void Clear(const Window& w, bool (&in_use)[8]) {
  for (u32 i = 0; i < w.pages; ++i) {
    if (!in_use[i]) continue;
    const u32 address = w.base + i * w.page;
    if (HeapOf(w).GetPageRecord((address - HeapOf(w).GetHeapBase()) / w.page).Committed()) {
      Check(HeapOf(w).Protect(address, w.page, kProtectRead | kProtectWrite), "a window page does not unprotect");
    }
    Check(HeapOf(w).Release(address), "a window page does not release");
    in_use[i] = false;
  }
}

void Build(FuzzedDataProvider& input, Layout& layout) {
  for (u32 k = 0; k < 2; ++k) {
    const Window& w = kWindows[k];
    BaseHeap& heap = HeapOf(w);
    for (u32 i = 0; i < w.pages; ++i) {
      const u8 state = input.ConsumeIntegral<u8>();
      const u32 protect = kProtects[(state >> 2) % std::size(kProtects)];
      const u32 address = w.base + i * w.page;
      layout.protect[k][i] = 0;
      if ((state & 3) == 0) continue;
      const bool commit = (state & 3) != 1;
      Check(heap.AllocFixed(address, w.page, w.page, commit ? kAllocReserve | kAllocCommit : kAllocReserve,
                            commit ? kProtectRead | kProtectWrite : protect),
            "a window page does not allocate");
      layout.in_use[k][i] = true;
      layout.protect[k][i] = protect;
      if (!commit) continue;
      // Text with a terminator now and then, so that strings end inside, at and past page ends.
      const u8 fill = input.ConsumeIntegral<u8>();
      const u8 zero_every = input.ConsumeIntegral<u8>();
      u8* host = Space().GetVirtualMembase() + address;
      for (u32 b = 0; b < w.page; ++b) host[b] = zero_every && b % (zero_every * 97u) == zero_every ? 0 : fill | 1;
      if (protect != (kProtectRead | kProtectWrite)) {
        Check(heap.Protect(address, w.page, protect), "a window page does not take its protect");
      }
    }
  }
}

// The model: the guest protect of any address within reach of a window, 0 beyond the pages.
u32 ModelProtect(const Layout& layout, u32 address) {
  for (u32 k = 0; k < 2; ++k) {
    const Window& w = kWindows[k];
    if (address >= w.base && address < w.base + w.pages * w.page) return layout.protect[k][(address - w.base) / w.page];
  }
  return 0;
}

std::string ModelRangeCheck(const Layout& layout, const Window& w, u32 address, u32 length, GuestAccess access) {
  const u64 end = u64{address} + length;
  if (end > 0x1'0000'0000) return fmt::format("guest range 0x{:08X} length {} wraps the address space", address, length);
  const BaseHeap& heap = HeapOf(w);  // every address within reach of a window lies in its heap
  if (end > u64{heap.GetHeapBase()} + heap.GetHeapSize()) {
    return fmt::format("guest range 0x{:08X} length {} crosses the end of its heap", address, length);
  }
  if (length == 0) return {};  // an empty range needs no page
  // Writing needs read and write: a write-only page has no host access.
  const u32 needed = access == GuestAccess::kWrite ? kProtectRead | kProtectWrite : static_cast<u32>(access);
  for (u64 page = address / w.page * w.page; page < end; page += w.page) {
    if ((ModelProtect(layout, static_cast<u32>(page)) & needed) != needed) {
      return fmt::format("guest page 0x{:08X} is not mapped with the needed access", page);
    }
  }
  return {};
}

std::string Outcome(const auto& result) { return result ? std::string() : result.error().message; }

// One unit at a time through one-unit checks.
template <typename Unit>
std::string ReadUnits(const GuestMemory& memory, u32 address, u32 max_count, std::basic_string<Unit>* text) {
  for (u64 i = 0; i < max_count; ++i) {
    const u32 at = static_cast<u32>(address + i * sizeof(Unit));
    auto unit = memory.GetReadOnlySpan(at, sizeof(Unit));
    if (!unit) return unit.error().message;
    const Unit value = sizeof(Unit) == 1 ? static_cast<Unit>((*unit)[0]) : static_cast<Unit>(LoadBE<u16>(unit->data()));
    if (value == 0) break;
    text->push_back(value);
  }
  return {};
}

void Query(FuzzedDataProvider& input, const Layout& layout, const GuestMemory& memory) {
  const Window& w = kWindows[input.ConsumeBool()];
  const u32 reach = (w.pages + 2 * kMargin) * w.page;
  const u32 address = w.base - kMargin * w.page + input.ConsumeIntegralInRange<u32>(0, reach - 1);
  u32 length = input.ConsumeIntegralInRange<u32>(0, reach);
  const u8 kind = input.ConsumeIntegralInRange<u8>(0, 5);
  u8* const membase = Space().GetVirtualMembase();
  if (kind <= 2) {
    const auto access = static_cast<GuestAccess>(kind);
    auto range = CheckGuestRange(Space(), address, length, access);
    const std::string expected = ModelRangeCheck(layout, w, address, length, access);
    if (Outcome(range) != expected) {
      fuzz::Fail(fmt::format("CheckGuestRange(0x{:08X}, {}, {}) gave \"{}\", the model \"{}\"", address, length, kind,
                             Outcome(range), expected));
    }
    if (range) Check(range->data() == membase + address && range->size() == length, "a range check gave other bytes");
  } else if (kind == 3) {
    // Strings are bounded by their reference, which reads one unit at a time.
    length = std::min(length, kMaxText);
    std::string expected;
    const std::string error = ReadUnits(memory, address, length, &expected);
    auto text = memory.ReadString(address, length);
    Check(Outcome(text) == error, "ReadString failed unlike the unit-by-unit read");
    if (text) Check(*text == expected, "ReadString read other text than the unit-by-unit read");
  } else if (kind == 4) {
    length = std::min(length, kMaxText);
    std::u16string expected;
    const u32 count = length / 2;
    const std::string error = ReadUnits(memory, address, count, &expected);
    auto text = memory.ReadString16(address, count);
    Check(Outcome(text) == error, "ReadString16 failed unlike the unit-by-unit read");
    if (text) Check(*text == expected, "ReadString16 read other text than the unit-by-unit read");
  } else {
    // A copy in and out of guest memory goes through the same door; the buffer is exact, so ASan sees
    // any host overrun.
    const u32 bounded = std::min<u32>(length, 4 * w.page);
    auto bytes = std::make_unique<u8[]>(bounded);
    auto read = memory.CopyFrom(address, std::span<u8>(bytes.get(), bounded));
    Check(Outcome(read) == ModelRangeCheck(layout, w, address, bounded, GuestAccess::kRead), "CopyFrom disagrees with the model");
    if (read) Check(bounded == 0 || std::memcmp(bytes.get(), membase + address, bounded) == 0, "CopyFrom copied other bytes");
    auto write = memory.CopyTo(address, std::span<const u8>(bytes.get(), bounded));
    Check(Outcome(write) == ModelRangeCheck(layout, w, address, bounded, GuestAccess::kWrite), "CopyTo disagrees with the model");
  }
}

}  // namespace
}  // namespace kiv::kernel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kiv::kernel;
  static GuestMemory* memory = GuestMemoryTesting::Make(kiv::fuzz::AddressSpace());
  static Layout layout;
  for (kiv::u32 k = 0; k < 2; ++k) Clear(kWindows[k], layout.in_use[k]);
  FuzzedDataProvider input(data, size);
  Build(input, layout);
  for (kiv::u32 q = 0; q < kMaxQueries && input.remaining_bytes() > 0; ++q) Query(input, layout, *memory);
  return 0;
}
