#pragma once
// One entry of a system module's static export table.
#include <cstddef>
#include <string_view>

#include "base/types.h"
#include "ppc/context.h"

namespace kiv::kernel {

enum class ExportModule : u8 { kXboxkrnl = 0, kXam = 1, kXbdm = 2 };

enum class ExportKind : u8 { kFunction = 0, kVariable = 1 };

struct ExportEntry {
  u16 ordinal = 0;
  ExportKind kind = ExportKind::kFunction;
  u8 reserved[5] = {};
  std::string_view name;             // the console's name, without terminator
  ppc::PPCFunc* function = nullptr;  // `__imp__<name>` for a function, null for a variable

  constexpr bool IsFunction() const noexcept { return kind == ExportKind::kFunction; }
};
static_assert(sizeof(ExportEntry) == 32);
static_assert(offsetof(ExportEntry, ordinal) == 0);
static_assert(offsetof(ExportEntry, kind) == 2);
static_assert(offsetof(ExportEntry, reserved) == 3);
static_assert(offsetof(ExportEntry, name) == 8);
static_assert(offsetof(ExportEntry, function) == 24);

}  // namespace kiv::kernel
