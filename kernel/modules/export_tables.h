#pragma once
// The static export tables of xboxkrnl.exe, xam.xex and xbdm.xex and their look-ups.
#include <optional>
#include <span>
#include <string_view>

#include "base/types.h"
#include "kernel/modules/export_entry.h"

namespace kiv::kernel {

// The module's table sorted by ascending ordinal; empty for an unknown module value.
KIV_EXPORT std::span<const ExportEntry> GetExports(ExportModule module) noexcept;
// The entry of the ordinal, or null (a gap, past the end, an unknown module).
KIV_EXPORT const ExportEntry* FindByOrdinal(ExportModule module, u16 ordinal) noexcept;
// Whether the export ends the calling thread or the title instead of returning.
KIV_EXPORT bool IsNoReturnExport(ExportModule module, u16 ordinal) noexcept;
// The system module a library name names: "xboxkrnl", "XBOXKRNL.EXE", "xam", "xam.xex", "xbdm", ...
KIV_EXPORT std::optional<ExportModule> ModuleFromName(std::string_view name) noexcept;

// Each table and its own look-ups.
std::span<const ExportEntry> GetXboxkrnlExports() noexcept;
const ExportEntry* FindXboxkrnlExport(u16 ordinal) noexcept;
bool IsNoReturnXboxkrnlExport(u16 ordinal) noexcept;
std::span<const ExportEntry> GetXamExports() noexcept;
const ExportEntry* FindXamExport(u16 ordinal) noexcept;
bool IsNoReturnXamExport(u16 ordinal) noexcept;
std::span<const ExportEntry> GetXbdmExports() noexcept;
const ExportEntry* FindXbdmExport(u16 ordinal) noexcept;

}  // namespace kiv::kernel
