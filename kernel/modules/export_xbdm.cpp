// The xbdm.xex export table: exactly the forwarded xbdm exports, each answered by its forwarding
// thunk, in the forwarding layer's order (ascending ordinal).
#include "kernel/modules/export_symbols.h"
#include "kernel/modules/export_table_checks.h"
#include "kernel/modules/export_tables.h"

#define KIV_XBDM_EXPORT(ordinal, name, stub) KIV_DECLARE_IMP(name);
#include "kernel/exports/xbdm_exports.inc"
#undef KIV_XBDM_EXPORT

namespace kiv::kernel {
namespace {

#define KIV_XBDM_EXPORT(ordinal, name, stub) {ordinal, ExportKind::kFunction, {}, #name, &KIV_IMP(name)},
constexpr ExportEntry kXbdmExports[] = {
#include "kernel/exports/xbdm_exports.inc"
};
#undef KIV_XBDM_EXPORT

static_assert(std::size(kXbdmExports) == 255);
static_assert(export_table::CountKind(kXbdmExports, ExportKind::kFunction) == 255);
static_assert(export_table::OrdinalsStrictlyAscending(kXbdmExports));
static_assert(export_table::NamesUnique(kXbdmExports));
static_assert(kXbdmExports[std::size(kXbdmExports) - 1].ordinal == 373);

constexpr auto kXbdmIndex = export_table::BuildOrdinalIndex<std::size(kXbdmExports), 374>(kXbdmExports);

}  // namespace

std::span<const ExportEntry> GetXbdmExports() noexcept { return kXbdmExports; }

const ExportEntry* FindXbdmExport(u16 ordinal) noexcept { return export_table::Lookup(kXbdmExports, kXbdmIndex, ordinal); }

}  // namespace kiv::kernel
