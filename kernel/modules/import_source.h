#pragma once
// What the run-time import resolver needs of the module registry: the generation counter that every
// load and unload of a guest module advances, and the look-up of the host function behind an ordinal
// that a loaded module exports. The registry of the running title derives from it and publishes itself
// while it exists.
#include <atomic>
#include <string_view>

#include "base/types.h"
#include "ppc/context.h"

namespace kiv::kernel {

class ModuleImportSource {
 public:
  virtual ~ModuleImportSource() = default;

  u64 Generation() const noexcept { return generation_.load(std::memory_order_acquire); }

  // The host function that the first loaded module named `library` (its file name without extension,
  // ignoring case) exports at `ordinal`, or null. Called under the resolver's lock.
  virtual ppc::PPCFunc* ResolveImport(std::string_view library, u16 ordinal) = 0;

 protected:
  // Called on every load and unload of a module, so that resolved imports resolve again.
  void AdvanceGeneration() noexcept { generation_.fetch_add(1, std::memory_order_acq_rel); }

 private:
  std::atomic<u64> generation_{1};
};

// The source of the process runtime's registry: published by a store, withdrawn by compare-and-swap
// so that a registry only ever clears its own publication.
void PublishModuleImportSource(ModuleImportSource* source) noexcept;
void WithdrawModuleImportSource(ModuleImportSource* source) noexcept;
ModuleImportSource* CurrentModuleImportSource() noexcept;

}  // namespace kiv::kernel
