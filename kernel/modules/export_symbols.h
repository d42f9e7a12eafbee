#pragma once
// The guest-callable export symbols `__imp__<name>`. The C++ name of each is `kiv_imp_<name>` and an
// asm label gives it its exact dynamic symbol name, so that dlsym and translated code find it.
#include "base/types.h"
#include "ppc/context.h"

#define KIV_IMP(name) kiv_imp_##name
#define KIV_DECLARE_IMP(name)                                                                     \
  extern "C" KIV_EXPORT void KIV_IMP(name)(::kiv::ppc::PPCContext & ctx, ::kiv::u8 * membase) \
      __asm__("__imp__" #name)
