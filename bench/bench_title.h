#pragma once
// A title runtime for the benchmarks that run guest threads: an address space, an object table and
// a thread registry, with logging off.
#include <cstdlib>
#include <optional>

#include "base/log.h"
#include "kernel/memory/address_space.h"
#include "kernel/objects/object_table.h"
#include "kernel/objects/thread_registry.h"
#include "kernel/title_runtime.h"

namespace kiv::bench {

struct BenchTitle {
  BenchTitle() {
    log::SetSink(nullptr);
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

}  // namespace kiv::bench
