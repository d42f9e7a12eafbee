// The rows of the export table files: each export's stop-check form and no-return flag, as the
// export families and the table look-ups read them.
#include <gtest/gtest.h>

#include <map>
#include <string_view>
#include <vector>

#include "kernel/modules/export_rows.h"
#include "kernel/modules/export_tables.h"

namespace kiv::kernel {
namespace {

// Gathers the rows of the xboxkrnl and xam export lists into one vector and checks them against
// the export families and the look-up functions. AllRows expands the two list files with macros
// that pair each export's name with its row constant, so an export added to a list is covered
// without a change here. One test compares stop checks with a table of exceptions and a default;
// the other looks each row up by module and ordinal.
struct NamedRow {
  std::string_view name;
  ExportRow row;
};

std::vector<NamedRow> AllRows() {
  return {
#define KIV_XBOXKRNL_EXPORT(ordinal, name, body, stops, returns) {#name, export_rows::name},
#include "kernel/modules/export_xboxkrnl.inc"
#undef KIV_XBOXKRNL_EXPORT
#define KIV_XAM_EXPORT(ordinal, name, body, stops, returns) {#name, export_rows::name},
#include "kernel/modules/export_xam.inc"
#undef KIV_XAM_EXPORT
  };
}

TEST(ExportRows, StopChecksFollowTheExportFamilies) {
  // A name listed here overrides the rule by body kind. Of the rest, variables and forwarded
  // exports expect no checks, and everything else expects both.
  const std::map<std::string_view, StopChecks> exceptions = {
      {"KfReleaseSpinLock", StopChecks::kAfterOnly},         {"KeReleaseSpinLockFromRaisedIrql", StopChecks::kAfterOnly},
      {"ExTerminateThread", StopChecks::kBeforeOnly},        {"XexUnloadImageAndExitThread", StopChecks::kBeforeOnly},
      {"DbgPrint", StopChecks::kNone},    {"XamDbgPrint", StopChecks::kNone}, {"sprintf", StopChecks::kNone},
      {"_snprintf", StopChecks::kNone},   {"swprintf", StopChecks::kNone},    {"_snwprintf", StopChecks::kNone},
      {"vsprintf", StopChecks::kNone},    {"_vsnprintf", StopChecks::kNone},  {"vswprintf", StopChecks::kNone},
      {"_vsnwprintf", StopChecks::kNone}, {"_vscwprintf", StopChecks::kNone},
  };
  size_t seen_exceptions = 0;
  for (const NamedRow& r : AllRows()) {
    StopChecks expected = StopChecks::kBeforeAndAfter;
    if (auto it = exceptions.find(r.name); it != exceptions.end()) {
      expected = it->second;
      ++seen_exceptions;
    } else if (r.row.body == ExportBody::kVariable || r.row.body == ExportBody::kForwarded) {
      expected = StopChecks::kNone;
    }
    EXPECT_EQ(r.row.stops, expected) << r.name;
  }
  // Catches an exception whose name matches no row, which the loop alone would pass over silently.
  EXPECT_EQ(seen_exceptions, exceptions.size());
}

// The row is the one source: its entry in the table and IsNoReturnExport agree with it.
TEST(ExportRows, TableEntriesAndNoReturnAnswersComeFromTheRows) {
  size_t no_return = 0;
  for (const NamedRow& r : AllRows()) {
    const ExportEntry* entry = FindByOrdinal(r.row.module, r.row.ordinal);
    ASSERT_NE(entry, nullptr) << r.name;
    EXPECT_EQ(entry->name, r.name);
    EXPECT_EQ(entry->kind == ExportKind::kVariable, r.row.body == ExportBody::kVariable) << r.name;
    EXPECT_EQ(IsNoReturnExport(r.row.module, r.row.ordinal), r.row.no_return) << r.name;
    // The flag adds 1 for each no-return row. The seven are four in xboxkrnl and three in xam.
    no_return += r.row.no_return;
  }
  EXPECT_EQ(no_return, 7u);
  // These rows are constants, so a wrong value here already fails the build.
  static_assert(export_rows::XamLoaderLaunchTitleEx.no_return && export_rows::XamLoaderLaunchTitleEx.body == ExportBody::kStub);
  static_assert(export_rows::FscGetCacheElementCount.body == ExportBody::kImplemented);
}

}  // namespace
}  // namespace kiv::kernel
