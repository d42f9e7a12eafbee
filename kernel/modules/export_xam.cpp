// The xam.xex export table: forwarding thunks for the exports whose bodies kivxam supplies, logging
// stubs for the rest, and XamDbgPrint from the kernel exports' printf family.
#include <algorithm>

#include "kernel/modules/export_symbols.h"
#include "kernel/modules/export_table_checks.h"
#include "kernel/modules/export_tables.h"

// The body column of a row is pasted onto the macro prefix, so a row marked Stub expands through
// KIV_XAM_DECLARE_Stub. A new body word needs its own macro in the DECLARE, ENTRY, COUNT and NAME
// families, or the expansion does not compile.
#define KIV_XAM_DECLARE_Forwarded(name) KIV_DECLARE_IMP(name);
#define KIV_XAM_DECLARE_Stub(name) KIV_DECLARE_IMP(name);
#define KIV_XAM_DECLARE_Implemented(name) KIV_DECLARE_IMP(name);
// A variable has no function to call, so no symbol is declared; its table entry holds a null
// pointer where the others hold an address.
#define KIV_XAM_DECLARE_Variable(name)
#define KIV_XAM_EXPORT(ordinal, name, body, stops, returns) KIV_XAM_DECLARE_##body(name)
#include "kernel/modules/export_xam.inc"
#undef KIV_XAM_EXPORT

namespace kiv::kernel {
namespace {

#define KIV_XAM_ENTRY_Forwarded(ordinal, name) {ordinal, ExportKind::kFunction, {}, #name, &KIV_IMP(name)},
#define KIV_XAM_ENTRY_Stub(ordinal, name) KIV_XAM_ENTRY_Forwarded(ordinal, name)
#define KIV_XAM_ENTRY_Implemented(ordinal, name) KIV_XAM_ENTRY_Forwarded(ordinal, name)
#define KIV_XAM_ENTRY_Variable(ordinal, name) {ordinal, ExportKind::kVariable, {}, #name, nullptr},
#define KIV_XAM_EXPORT(ordinal, name, body, stops, returns) KIV_XAM_ENTRY_##body(ordinal, name)
constexpr ExportEntry kXamExports[] = {
#include "kernel/modules/export_xam.inc"
};
#undef KIV_XAM_EXPORT

// The three values initialise ClassCounts in member order. A Variable row adds zeros, so the
// totals cover function rows alone.
#define KIV_XAM_COUNT_Forwarded 1, 0, 0
#define KIV_XAM_COUNT_Stub 0, 1, 0
#define KIV_XAM_COUNT_Implemented 0, 0, 1
#define KIV_XAM_COUNT_Variable 0, 0, 0
struct ClassCounts {
  size_t forwarded, stubs, implemented;
};
constexpr ClassCounts Sum(std::initializer_list<ClassCounts> rows) {
  ClassCounts total{};
  for (const ClassCounts& r : rows) {
    total.forwarded += r.forwarded;
    total.stubs += r.stubs;
    total.implemented += r.implemented;
  }
  return total;
}
#define KIV_XAM_EXPORT(ordinal, name, body, stops, returns) ClassCounts{KIV_XAM_COUNT_##body},
constexpr ClassCounts kXamClasses = Sum({
#include "kernel/modules/export_xam.inc"
});
#undef KIV_XAM_EXPORT

static_assert(std::size(kXamExports) == 1735);
static_assert(export_table::CountKind(kXamExports, ExportKind::kFunction) == 1733);
static_assert(export_table::CountKind(kXamExports, ExportKind::kVariable) == 2);
// 204 + 1529 = 1733, the function count above. Stubs and implementations are summed together, so
// turning a stub into an implementation still passes, while moving a row into or out of Forwarded
// does not.
static_assert(kXamClasses.forwarded == 204 && kXamClasses.stubs + kXamClasses.implemented == 1529);
static_assert(export_table::OrdinalsStrictlyAscending(kXamExports));
static_assert(export_table::NamesUnique(kXamExports));
static_assert(kXamExports[0].ordinal == 1 && kXamExports[std::size(kXamExports) - 1].ordinal == 2890);

// The size is the last ordinal plus one, 2890 + 1, so that 2890 itself is a valid index. It must
// grow with the last row.
constexpr auto kXamIndex = export_table::BuildOrdinalIndex<std::size(kXamExports), 2891>(kXamExports);

// The forwarded entries are exactly the xam.xex exports the forwarding layer has slots for.
#define KIV_XAM_NAME_Forwarded(name) std::string_view(#name),
#define KIV_XAM_NAME_Stub(name)
#define KIV_XAM_NAME_Implemented(name)
#define KIV_XAM_NAME_Variable(name)
#define KIV_XAM_EXPORT(ordinal, name, body, stops, returns) KIV_XAM_NAME_##body(name)
// An array accepts fewer than 204 initialisers and leaves the rest empty; the forwarded count
// asserted above is what ensures that it is full.
constexpr std::array<std::string_view, 204> kTableForwarded = {
#include "kernel/modules/export_xam.inc"
};
#undef KIV_XAM_EXPORT
#define KIV_XAM_FORWARD(name) std::string_view(#name),
#define KIV_XAM_SHIM(name)
constexpr std::array<std::string_view, 204> kSlotForwarded = {
#include "kernel/exports/xam_forwarded.inc"
};
// The arrays come by value because both are sorted here. The two lists may differ in order, but
// one missing or misspelt name makes them unequal.
constexpr bool SameNames(std::array<std::string_view, 204> table, std::array<std::string_view, 204> slots) {
  std::sort(table.begin(), table.end());
  std::sort(slots.begin(), slots.end());
  return table == slots;
}
static_assert(SameNames(kTableForwarded, kSlotForwarded));

// The ordinals whose rows say NoReturn: XamLoaderLaunchTitle, XamLoaderLaunchTitleEx (a stub that
// does return), XamLoaderTerminateTitle.
#define KIV_XAM_EXPORT(ordinal, name, body, stops, returns) KIV_NO_RETURN_ORDINAL_##returns(ordinal)
constexpr u16 kXamNoReturn[] = {
#include "kernel/modules/export_xam.inc"
};
#undef KIV_XAM_EXPORT
// Adding or removing a NoReturn row must be matched here.
static_assert(std::size(kXamNoReturn) == 3 && kXamNoReturn[0] == 420 && kXamNoReturn[1] == 421 && kXamNoReturn[2] == 425);

}  // namespace

std::span<const ExportEntry> GetXamExports() noexcept { return kXamExports; }

// Ordinal 0 and the gaps find a zero slot, and 2891 or more fails the bounds check; either way the
// result is null.
const ExportEntry* FindXamExport(u16 ordinal) noexcept { return export_table::Lookup(kXamExports, kXamIndex, ordinal); }

bool IsNoReturnXamExport(u16 ordinal) noexcept { return export_table::Contains(kXamNoReturn, ordinal); }

}  // namespace kiv::kernel
