#pragma once
// A title runtime for the benchmarks that run guest threads: an address space, an object table and
// a thread registry, with logging off.
#include <cstdlib>
#include <optional>

#include "base/log.h"
#include "dropping_log_sink.h"
#include "kernel/memory/address_space.h"
#include "kernel/objects/object_table.h"
#include "kernel/objects/thread_registry.h"
#include "kernel/objects/thread_state.h"
#include "kernel/title_runtime.h"
#include "ppc/context.h"

namespace kiv::bench {

struct BenchTitle {
  BenchTitle() {
    DropLogMessages();
    if (!space.Initialize()) std::abort();
    table.emplace(&space);
    registry.emplace(&runtime, &*table);
    runtime.GetState().SetObjectTable(&*table);
    runtime.GetState().SetThreadRegistry(&*registry);
  }
  kernel::GuestAddressSpace space;
  kernel::TitleRuntime runtime{&space};
  std::optional<kernel::ObjectTable> table;
  std::optional<kernel::ThreadRegistry> registry;
};

// Calls an export through its guest entry on the thread state bound to the calling thread, with
// arguments in r3 to r7; returns r3.
inline u64 CallBound(ppc::PPCFunc* function, u64 r3, u64 r4 = 0, u64 r5 = 0, u64 r6 = 0, u64 r7 = 0) {
  kernel::ThreadState* state = kernel::ThreadState::Get();
  ppc::PPCContext& ctx = *state->GetContext();
  ctx.r3 = r3, ctx.r4 = r4, ctx.r5 = r5, ctx.r6 = r6, ctx.r7 = r7;
  function(ctx, state->GetAddressSpace()->GetVirtualMembase());
  return ctx.r3;
}

}  // namespace kiv::bench
