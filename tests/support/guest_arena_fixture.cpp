/*
 * Lays out the arena and its two guard pages in a fresh address space, then hands out blocks by
 * moving next_ upwards. Blocks are not freed one by one; a test that runs past the arena's end
 * aborts.
 */
#include "support/guest_arena_fixture.h"

#include <cstdlib>

#include "base/endian.h"
#include "kernel/memory/heap_types.h"

namespace kiv::test {

void GuestArenaFixture::SetUp() {
  ASSERT_TRUE(space_.Initialize());
  kernel::BaseHeap* heap = space_.LookupHeap(kArena);
  ASSERT_TRUE(heap->AllocFixed(kArena, kArenaSize + 2 * kPageSize, kPageSize, kernel::kAllocReserve, 0));
  // The commit is one page shorter than the reservation, so 0x44010000 stays reserved without
  // access.
  ASSERT_TRUE(heap->AllocFixed(kArena, kArenaSize + kPageSize, kPageSize, kernel::kAllocCommit,
                               kernel::kProtectRead | kernel::kProtectWrite));
  // The fill must come before the page turns read-only.
  std::memset(Host(kReadOnlyPage), 0xA5, kPageSize);
  ASSERT_TRUE(heap->Protect(kReadOnlyPage, kPageSize, kernel::kProtectRead));
  // The scratch block comes from the same heap, so the arena claims its fixed range first.
  call_.emplace(space_);
}

void GuestArenaFixture::TearDown() { call_.reset(); }

u32 GuestArenaFixture::Alloc(u32 size, u8 fill, u32 misalign) {
  // With next_ at 0x40001000 the block starts at 0x40001040; after 16 bytes next_ is 0x40001090.
  const u32 address = ((next_ + 64 + 63) & ~63u) + misalign;
  if (u64{address} + size + 64 > kArena + kArenaSize) {
    ADD_FAILURE() << "the test arena is full";
    std::abort();
  }
  next_ = address + size + 64;
  std::memset(Host(address), fill, size);
  return address;
}

u32 GuestArenaFixture::Place(std::span<const u8> bytes, u32 misalign) {
  const u32 address = Alloc(static_cast<u32>(bytes.size()), 0xCC, misalign);
  if (!bytes.empty()) std::memcpy(Host(address), bytes.data(), bytes.size());
  return address;
}

u32 GuestArenaFixture::Load32(u32 address) const noexcept { return LoadBE<u32>(Host(address)); }
u64 GuestArenaFixture::Load64(u32 address) const noexcept { return LoadBE<u64>(Host(address)); }
void GuestArenaFixture::Store32(u32 address, u32 value) noexcept { StoreBE<u32>(Host(address), value); }

}  // namespace kiv::test
