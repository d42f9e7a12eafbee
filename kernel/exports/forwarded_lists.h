#pragma once
// The two forwarded export lists as compile-time data, expanded from the committed list files:
// the exported symbol names in registration order and an index per name, so that the slots, the
// thunks, the export tables and the stand-in sibling modules all agree on one order.
#include <array>
#include <cstddef>
#include <string_view>

#include "base/types.h"

namespace kiv::kernel {

// Index of each xbdm.xex export in ascending ordinal order: kXbdm_DmAllocatePool is 0.
enum XbdmForwardedIndex : std::size_t {
#define KIV_XBDM_EXPORT(ordinal, Name, stub) kXbdm_##Name,
#include "kernel/exports/xbdm_exports.inc"
  kXbdmForwardedCount
};

// Index of each xam forwarded name in ascending byte order: kXamImp_CloseHandle is 0 and the
// title shims follow the "__imp__" names (kXamShim_CloseHandle is a slot of its own).
enum XamForwardedIndex : std::size_t {
#define KIV_XAM_FORWARD(Name) kXamImp_##Name,
#define KIV_XAM_SHIM(Name) kXamShim_##Name,
#include "kernel/exports/xam_forwarded.inc"
  kXamForwardedCount
};

struct XbdmForwardedExport {
  u16 ordinal;
  std::string_view name;    // the console's name, the xbdm.xex table's entry name
  std::string_view symbol;  // "__imp__" name: the thunk, the slot and the body list use it
};

inline constexpr std::array<XbdmForwardedExport, kXbdmForwardedCount> kXbdmForwardedExports = {{
#define KIV_XBDM_EXPORT(ordinal, Name, stub) {ordinal, #Name, "__imp__" #Name},
#include "kernel/exports/xbdm_exports.inc"
}};

// The exported symbol names of the xbdm slots, in ordinal order.
inline constexpr std::array<std::string_view, kXbdmForwardedCount> kXbdmForwardedSymbols = {{
#define KIV_XBDM_EXPORT(ordinal, Name, stub) "__imp__" #Name,
#include "kernel/exports/xbdm_exports.inc"
}};

// The exported symbol names of the xam slots: "__imp__" names, then "kivshim_" names.
inline constexpr std::array<std::string_view, kXamForwardedCount> kXamForwardedSymbols = {{
#define KIV_XAM_FORWARD(Name) "__imp__" #Name,
#define KIV_XAM_SHIM(Name) "kivshim_" #Name,
#include "kernel/exports/xam_forwarded.inc"
}};

inline constexpr std::size_t kXamForwardedShimCount = 0
#define KIV_XAM_FORWARD(Name)
#define KIV_XAM_SHIM(Name) +1
#include "kernel/exports/xam_forwarded.inc"
    ;
inline constexpr std::size_t kXamForwardedImportCount = kXamForwardedCount - kXamForwardedShimCount;

}  // namespace kiv::kernel
