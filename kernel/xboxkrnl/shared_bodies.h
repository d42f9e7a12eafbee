#pragma once
// Bodies that several exports share.
#include "base/types.h"
#include "ppc/context.h"

namespace kiv::kernel::xboxkrnl {

// Exports that only succeed: stop check, r3 = 0, stop check.
void ReturnZeroExport(ppc::PPCContext& ctx, u8* membase);
// Exports that do nothing: stop checks around nothing; r3 stays as the guest passed it.
void NoOpExport(ppc::PPCContext& ctx, u8* membase);

}  // namespace kiv::kernel::xboxkrnl
