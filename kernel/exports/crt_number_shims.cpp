// The title shims of the run-time's two numeric functions: results in f1, r3 left as it was.
#include <stdlib.h>

#include <cmath>

#include "kernel/exports/c_locale.h"
#include "kernel/exports/shim_frame.h"

using kiv::kernel::shims::RunShim;
using kiv::kernel::shims::ShimCall;

// The "C" decimal point whatever locale the host program set; address 0 gives 0.0.
KIV_SHIM_ENTRY(atof) {
  RunShim(ctx, membase, [](ShimCall& call) {
    const char* str = call.Pointer(0);
    call.context().f[1] = str == nullptr ? 0.0 : strtod_l(str, nullptr, kiv::kernel::shims::CLocale());
  });
}

KIV_SHIM_ENTRY(atan2) {
  RunShim(ctx, membase, [](ShimCall& call) {
    double* f = call.context().f;
    f[1] = std::atan2(f[1], f[2]);
  });
}
