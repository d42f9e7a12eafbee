#pragma once
// One guest address space with 1 MiB committed read-write at 0x40000000 and a bound guest thread,
// for the whole benchmark program; exports are called through their guest entries on it.
#include <cstdlib>
#include <memory>

#include "kernel/memory/address_space.h"
#include "kernel/memory/heap_types.h"
#include "kernel/objects/thread_state.h"
#include "ppc/context.h"

namespace kiv::bench {

struct BenchGuest {
  static constexpr u32 kBase = 0x40000000;

  kernel::GuestAddressSpace space;
  std::unique_ptr<kernel::ThreadState> thread;
  ppc::PPCContext* ctx = nullptr;

  BenchGuest() {
    if (!space.Initialize()) std::abort();
    kernel::BaseHeap* heap = space.LookupHeap(kBase);
    if (!heap->AllocFixed(kBase, 0x100000, 0x10000, kernel::kAllocReserve | kernel::kAllocCommit,
                          kernel::kProtectRead | kernel::kProtectWrite)) {
      std::abort();
    }
    thread = std::make_unique<kernel::ThreadState>(1, kBase + 0xF0000, 0, &space, nullptr);
    kernel::ThreadState::Bind(thread.get());
    ctx = thread->GetContext();
  }
  u8* Host(u32 address) const { return space.GetVirtualMembase() + address; }
  // Arguments in r3 to r8; returns r3.
  u64 Call(ppc::PPCFunc* f, u64 r3 = 0, u64 r4 = 0, u64 r5 = 0, u64 r6 = 0, u64 r7 = 0, u64 r8 = 0) {
    ctx->r3 = r3, ctx->r4 = r4, ctx->r5 = r5, ctx->r6 = r6, ctx->r7 = r7, ctx->r8 = r8;
    f(*ctx, space.GetVirtualMembase());
    return ctx->r3;
  }
};

}  // namespace kiv::bench
