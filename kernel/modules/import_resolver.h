#pragma once
// The run-time import resolver through which translated libraries call into other guest modules.
#include <cstddef>

#include "base/endian.h"
#include "base/types.h"
#include "ppc/context.h"

namespace kiv::kernel {

// The record a translated library keeps per imported function. Libraries are compiled against this
// layout; the resolver writes only the last two fields.
struct ModuleImport {
  const char* library;             // the exporting module's file name without extension
  u16 ordinal;
  ppc::PPCFunc* function;          // cached host function, null until resolved
  u64 generation;                  // registry generation the cache was resolved against
};
KIV_ASSERT_OFFSET(ModuleImport, library, 0);
KIV_ASSERT_OFFSET(ModuleImport, ordinal, 8);
KIV_ASSERT_OFFSET(ModuleImport, function, 16);
KIV_ASSERT_OFFSET(ModuleImport, generation, 24);
static_assert(sizeof(ModuleImport) == 32);

// The host function behind the import; never null: an import that cannot be resolved ends the
// process. Must run on a thread with a bound guest thread state.
KIV_EXPORT ppc::PPCFunc* ResolveModuleImport(ModuleImport& import);

}  // namespace kiv::kernel
