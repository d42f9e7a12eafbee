#pragma once
// The row of every xboxkrnl.exe and xam.xex export, by the export's name, as compile-time data:
// `export_rows::NtClose.stops`. The table files hold the rows; the export families read them, so
// that an export's body, stop checks and no-return flag are stated once. Export names are unique
// across the tables (each is one `__imp__` symbol).
#include "base/types.h"
#include "kernel/modules/export_entry.h"

namespace kiv::kernel {

// Where an export honours a stop request. Most check before and after the body; KfReleaseSpinLock and
// KeReleaseSpinLockFromRaisedIrql only after (the lock is always released); ExTerminateThread and
// XexUnloadImageAndExitThread only before (they end the thread). The guest printf family checks
// nothing and is its own body.
enum class StopChecks : u8 { kBeforeAndAfter, kAfterOnly, kBeforeOnly, kNone };

// Who answers an export: an implementation of this module, a logging stub, the forwarding thunk of a
// sibling module's body, or nobody (a variable).
enum class ExportBody : u8 { kImplemented, kStub, kForwarded, kVariable };

struct ExportRow {
  ExportModule module;
  u16 ordinal;
  ExportBody body;
  StopChecks stops;
  bool no_return;
};

#define KIV_EXPORT_ROW_Returns false
#define KIV_EXPORT_ROW_NoReturn true

namespace export_rows {

#define KIV_XBOXKRNL_EXPORT(ordinal, name, body, stops, returns)                                          \
  inline constexpr ExportRow name{ExportModule::kXboxkrnl, ordinal, ExportBody::k##body, StopChecks::k##stops, \
                                  KIV_EXPORT_ROW_##returns};
#include "kernel/modules/export_xboxkrnl.inc"
#undef KIV_XBOXKRNL_EXPORT

#define KIV_XAM_EXPORT(ordinal, name, body, stops, returns)                                          \
  inline constexpr ExportRow name{ExportModule::kXam, ordinal, ExportBody::k##body, StopChecks::k##stops, \
                                  KIV_EXPORT_ROW_##returns};
#include "kernel/modules/export_xam.inc"
#undef KIV_XAM_EXPORT

}  // namespace export_rows
}  // namespace kiv::kernel
