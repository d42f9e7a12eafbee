#pragma once
// The exported thunks of the forwarding slots (forwarding_thunks.S): guest-callable functions named
// "__imp__" and the export's name, or "kivshim_" and the shim's name. The export tables name them
// as host functions.
#include "base/types.h"
#include "ppc/context.h"

extern "C" {
#define KIV_XAM_FORWARD(Name) KIV_EXPORT void __imp__##Name(kiv::ppc::PPCContext& ctx, kiv::u8* membase);
#define KIV_XAM_SHIM(Name) KIV_EXPORT void kivshim_##Name(kiv::ppc::PPCContext& ctx, kiv::u8* membase);
#include "kernel/exports/xam_forwarded.inc"

#define KIV_XBDM_EXPORT(ordinal, Name, stub) KIV_EXPORT void __imp__##Name(kiv::ppc::PPCContext& ctx, kiv::u8* membase);
#include "kernel/exports/xbdm_exports.inc"
}

namespace kiv::kernel {

// The thunks in slot order (index = XamForwardedIndex / XbdmForwardedIndex).
inline constexpr ppc::PPCFunc* kXamForwardingThunks[] = {
#define KIV_XAM_FORWARD(Name) &::__imp__##Name,
#define KIV_XAM_SHIM(Name) &::kivshim_##Name,
#include "kernel/exports/xam_forwarded.inc"
};

inline constexpr ppc::PPCFunc* kXbdmForwardingThunks[] = {
#define KIV_XBDM_EXPORT(ordinal, Name, stub) &::__imp__##Name,
#include "kernel/exports/xbdm_exports.inc"
};

}  // namespace kiv::kernel
