/*
 * Routes export look-ups to the tables of three system modules and turns a library name into the
 * value that selects one. ModuleFromName yields the ExportModule; the other public functions
 * switch on it and forward to the per-module functions, which own the data. Nothing here keeps
 * state, so the calls need no order.
 */
#include "kernel/modules/export_tables.h"

namespace kiv::kernel {
namespace {

constexpr char FoldAscii(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A prefix test that ignores case; the module names are ASCII.
constexpr bool StartsWithCase(std::string_view text, std::string_view prefix) noexcept {
  // Keeps text[i] in range below, as the loop runs to the length of the prefix.
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (FoldAscii(text[i]) != FoldAscii(prefix[i])) return false;
  }
  return true;
}

// The bare name ("xam") or the file name and anything after it ("xam.xex", "XAM.XEX.1").
constexpr bool NamesModule(std::string_view name, std::string_view bare, std::string_view file) noexcept {
  // With "xam" and "xam.xex", "XAM" passes by equal length and "xam.xex.1" by the file prefix,
  // while "xam2" and "xam.dll" fail both tests.
  return (name.size() == bare.size() && StartsWithCase(name, bare)) || StartsWithCase(name, file);
}

}  // namespace

std::span<const ExportEntry> GetExports(ExportModule module) noexcept {
  switch (module) {
    case ExportModule::kXboxkrnl: return GetXboxkrnlExports();
    case ExportModule::kXam: return GetXamExports();
    case ExportModule::kXbdm: return GetXbdmExports();
  }
  return {};
}

const ExportEntry* FindByOrdinal(ExportModule module, u16 ordinal) noexcept {
  switch (module) {
    case ExportModule::kXboxkrnl: return FindXboxkrnlExport(ordinal);
    case ExportModule::kXam: return FindXamExport(ordinal);
    case ExportModule::kXbdm: return FindXbdmExport(ordinal);
  }
  return nullptr;
}

bool IsNoReturnExport(ExportModule module, u16 ordinal) noexcept {
  switch (module) {
    case ExportModule::kXboxkrnl: return IsNoReturnXboxkrnlExport(ordinal);
    case ExportModule::kXam: return IsNoReturnXamExport(ordinal);
    // This module has no no-return list, so the answer does not depend on the ordinal.
    case ExportModule::kXbdm: return false;
  }
  return false;
}

std::optional<ExportModule> ModuleFromName(std::string_view name) noexcept {
  if (NamesModule(name, "xboxkrnl", "xboxkrnl.exe")) return ExportModule::kXboxkrnl;
  if (NamesModule(name, "xam", "xam.xex")) return ExportModule::kXam;
  if (NamesModule(name, "xbdm", "xbdm.xex")) return ExportModule::kXbdm;
  return std::nullopt;
}

}  // namespace kiv::kernel
