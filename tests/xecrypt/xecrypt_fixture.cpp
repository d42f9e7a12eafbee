/*
 * Gives a test its own guest address space and calls exports in it the way guest code would. SetUp
 * maps the arena and binds a guest thread, Alloc and Place hand out spaced buffers in rising order
 * without reuse, and Call spreads arguments over registers and stack.
 */
#include "xecrypt_fixture.h"

#include <cstdlib>

#include "base/endian.h"
#include "kernel/memory/heap_types.h"

namespace kiv::testing {

void XeCryptFixture::SetUp() {
  ASSERT_TRUE(space_.Initialize());
  kernel::BaseHeap* heap = space_.LookupHeap(kArena);
  ASSERT_TRUE(heap->AllocFixed(kArena, kArenaSize + 2 * kPageSize, kPageSize, kernel::kAllocReserve, 0));
  // The commit stops one page short of the reservation, so the last page stays without access.
  ASSERT_TRUE(heap->AllocFixed(kArena, kArenaSize + kPageSize, kPageSize, kernel::kAllocCommit,
                               kernel::kProtectRead | kernel::kProtectWrite));
  // The page is filled while it can still be written; the protection comes after.
  std::memset(Host(kReadOnlyPage), 0xA5, kPageSize);
  ASSERT_TRUE(heap->Protect(kReadOnlyPage, kPageSize, kernel::kProtectRead));
  thread_ = std::make_unique<kernel::ThreadState>(1, kStackPointer, 0, &space_, nullptr);
  previous_ = kernel::ThreadState::Get();
  kernel::ThreadState::Bind(thread_.get());
}

void XeCryptFixture::TearDown() {
  // The earlier thread is bound again first, so the binding does not point at a destroyed one.
  kernel::ThreadState::Bind(previous_);
  thread_.reset();
}

u64 XeCryptFixture::Call(ppc::PPCFunc* function, std::initializer_list<u64> args) {
  ppc::PPCContext& ctx = context();
  ctx.r1 = kStackPointer;
  size_t n = 0;
  for (u64 arg : args) {
    if (n == 0) {
      ctx.r3 = arg;
    } else if (n < 8) {
      (&ctx.r4)[n - 1] = arg;
    } else {
      // The ninth argument goes to r1 + 0x50 and the tenth to r1 + 0x58. In big-endian order a
      // 32-bit value lies in the second half, at r1 + 0x54 for the ninth.
      StoreBE<u64>(Host(kStackPointer + 0x50 + 8 * static_cast<u32>(n - 8)), arg);
    }
    ++n;
  }
  function(ctx, space_.GetVirtualMembase());
  return ctx.r3;
}

u32 XeCryptFixture::Alloc(u32 size, u8 fill, u32 misalign) {
  // Leaves at least 64 bytes free and rounds to 64, so 0x1000 gives 0x1040; misalign is added
  // afterwards so that rounding does not undo it.
  const u32 address = ((next_ + 64 + 63) & ~63u) + misalign;
  if (u64{address} + size + 64 > kStackPointer - 0x1000) {
    ADD_FAILURE() << "the test arena is full";
    std::abort();
  }
  next_ = address + size + 64;
  std::memset(Host(address), fill, size);
  return address;
}

u32 XeCryptFixture::Place(std::span<const u8> bytes, u32 misalign) {
  const u32 address = Alloc(static_cast<u32>(bytes.size()), 0xCC, misalign);
  if (!bytes.empty()) std::memcpy(Host(address), bytes.data(), bytes.size());
  return address;
}

u32 XeCryptFixture::Load32(u32 address) const noexcept { return LoadBE<u32>(Host(address)); }
u64 XeCryptFixture::Load64(u32 address) const noexcept { return LoadBE<u64>(Host(address)); }
void XeCryptFixture::Store32(u32 address, u32 value) noexcept { StoreBE<u32>(Host(address), value); }

}  // namespace kiv::testing
