#pragma once
// One entry of a system module's static export table.
#include <cstddef>
#include <string_view>

#include "base/endian.h"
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
KIV_ASSERT_OFFSET(ExportEntry, ordinal, 0);
KIV_ASSERT_OFFSET(ExportEntry, kind, 2);
KIV_ASSERT_OFFSET(ExportEntry, reserved, 3);
KIV_ASSERT_OFFSET(ExportEntry, name, 8);
KIV_ASSERT_OFFSET(ExportEntry, function, 24);

}  // namespace kiv::kernel
