// The xboxkrnl.exe export table: every function entry is the kernel export of that name, either its
// implementation's wrapper or its logging stub.
#include "kernel/modules/export_symbols.h"
#include "kernel/modules/export_table_checks.h"
#include "kernel/modules/export_tables.h"

#define KIV_XBOXKRNL_DECLARE_Stub(name) KIV_DECLARE_IMP(name);
#define KIV_XBOXKRNL_DECLARE_Implemented(name) KIV_DECLARE_IMP(name);
// Expands to nothing: data exports have no callable symbol, and declaring one would suggest a
// function that the table does not point to.
#define KIV_XBOXKRNL_DECLARE_Variable(name)
#define KIV_XBOXKRNL_EXPORT(ordinal, name, body, stops, returns) KIV_XBOXKRNL_DECLARE_##body(name)
#include "kernel/modules/export_xboxkrnl.inc"
#undef KIV_XBOXKRNL_EXPORT

namespace kiv::kernel {
namespace {

#define KIV_XBOXKRNL_ENTRY_Stub(ordinal, name) {ordinal, ExportKind::kFunction, {}, #name, &KIV_IMP(name)},
#define KIV_XBOXKRNL_ENTRY_Implemented(ordinal, name) KIV_XBOXKRNL_ENTRY_Stub(ordinal, name)
// The null pointer goes with kVariable, so a reader of the table must look at the kind before
// calling through an entry.
#define KIV_XBOXKRNL_ENTRY_Variable(ordinal, name) {ordinal, ExportKind::kVariable, {}, #name, nullptr},
#define KIV_XBOXKRNL_EXPORT(ordinal, name, body, stops, returns) KIV_XBOXKRNL_ENTRY_##body(ordinal, name)
constexpr ExportEntry kXboxkrnlExports[] = {
#include "kernel/modules/export_xboxkrnl.inc"
};
#undef KIV_XBOXKRNL_EXPORT

static_assert(std::size(kXboxkrnlExports) == 919);
// 884 functions and 35 variables make up the 919 rows; changing a row's kind means changing both
// counts.
static_assert(export_table::CountKind(kXboxkrnlExports, ExportKind::kFunction) == 884);
static_assert(export_table::CountKind(kXboxkrnlExports, ExportKind::kVariable) == 35);
static_assert(export_table::OrdinalsStrictlyAscending(kXboxkrnlExports));
static_assert(export_table::NamesUnique(kXboxkrnlExports));
// 931 possible ordinals less 919 rows leaves the twelve gaps, which the index below stores as 0.
static_assert(kXboxkrnlExports[0].ordinal == 1 && kXboxkrnlExports[std::size(kXboxkrnlExports) - 1].ordinal == 931,
              "ordinals 1 to 931 with twelve gaps");

// One slot more than the last ordinal, because the index is addressed by the ordinal itself and
// slot 0 stays unused.
constexpr auto kXboxkrnlIndex = export_table::BuildOrdinalIndex<std::size(kXboxkrnlExports), 932>(kXboxkrnlExports);

// The ordinals whose rows say NoReturn: ExTerminateThread, HalReturnToFirmware, KeBugCheck, KeBugCheckEx.
#define KIV_XBOXKRNL_EXPORT(ordinal, name, body, stops, returns) KIV_NO_RETURN_ORDINAL_##returns(ordinal)
constexpr u16 kXboxkrnlNoReturn[] = {
#include "kernel/modules/export_xboxkrnl.inc"
};
#undef KIV_XBOXKRNL_EXPORT
// Pins both the members and their ascending order, which follows from the row order of the table.
static_assert(std::size(kXboxkrnlNoReturn) == 4 && kXboxkrnlNoReturn[0] == 25 && kXboxkrnlNoReturn[1] == 40 &&
              kXboxkrnlNoReturn[2] == 82 && kXboxkrnlNoReturn[3] == 83);

}  // namespace

std::span<const ExportEntry> GetXboxkrnlExports() noexcept { return kXboxkrnlExports; }

const ExportEntry* FindXboxkrnlExport(u16 ordinal) noexcept {
  // Costs one index load: a stored value of 5 means the entry at position 4, and 0 means no entry.
  return export_table::Lookup(kXboxkrnlExports, kXboxkrnlIndex, ordinal);
}

bool IsNoReturnXboxkrnlExport(u16 ordinal) noexcept { return export_table::Contains(kXboxkrnlNoReturn, ordinal); }

}  // namespace kiv::kernel
