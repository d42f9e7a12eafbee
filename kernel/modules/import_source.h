#pragma once
// What the run-time import resolver needs of the module registry: the generation counter that every
// load and unload of a guest module advances, and the look-up of the host function behind an ordinal
// that a loaded module exports. The registry of the running title derives from it and publishes itself
// while it exists.
#include <string_view>

#include "base/types.h"
#include "ppc/context.h"

namespace kiv::kernel {

class ModuleImportSource {
 public:
  virtual ~ModuleImportSource() = default;

  // One count serves every registry of the process, so a record resolved under an earlier title
  // (in a host library that stayed loaded) never matches a later title's equal count of loads.
  u64 Generation() const noexcept;

  // The host function that the first loaded module named `library` (its file name without extension,
  // ignoring case) exports at `ordinal`, or null. Called under the resolver's lock.
  virtual ppc::PPCFunc* ResolveImport(std::string_view library, u16 ordinal) = 0;

 protected:
  // Called on every load and unload of a module, so that resolved imports resolve again.
  void AdvanceGeneration() noexcept;
};

// The process-wide count of loads and unloads, starting at 1.
u64 CurrentImportGeneration() noexcept;

// The source of the process runtime's registry: published by a store, withdrawn by compare-and-swap
// so that a registry only ever clears its own publication.
void PublishModuleImportSource(ModuleImportSource* source) noexcept;
void WithdrawModuleImportSource(ModuleImportSource* source) noexcept;
ModuleImportSource* CurrentModuleImportSource() noexcept;

}  // namespace kiv::kernel
