// The three static export tables and their look-ups.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "kernel/modules/export_tables.h"

namespace kiv::kernel {
namespace {

// Checks the static export tables of the three modules, first as data and then through the
// functions that search them. The table walk establishes order, uniqueness and counts, and the
// order is what the later comparison with a lower-bound search depends on. Look-ups are tried on
// chosen ordinals and on the whole 16-bit range, so gaps and values past the end are covered as
// well as hits. Module values outside the enum's three are passed in on purpose and must give
// empty answers.
constexpr ExportModule kModules[] = {ExportModule::kXboxkrnl, ExportModule::kXam, ExportModule::kXbdm};

TEST(ExportTables, CountsOrderAndUniqueness) {
  struct Expected {
    ExportModule module;
    size_t entries, functions;
    u16 first, last;
  };
  // The difference between entries and functions is the number of variables: 919 - 884 = 35 for
  // xboxkrnl, 1735 - 1733 = 2 for xam and none for xbdm.
  const Expected expected[] = {
      {ExportModule::kXboxkrnl, 919, 884, 1, 931},
      {ExportModule::kXam, 1735, 1733, 1, 2890},
      {ExportModule::kXbdm, 255, 255, 1, 373},
  };
  // Declared outside the loop so that host functions are compared across modules, while names only
  // have to be unique within their own table.
  std::set<ppc::PPCFunc*> all_functions;
  for (const Expected& e : expected) {
    auto table = GetExports(e.module);
    ASSERT_EQ(table.size(), e.entries);
    EXPECT_EQ(table.front().ordinal, e.first);
    EXPECT_EQ(table.back().ordinal, e.last);
    size_t functions = 0;
    std::set<std::string_view> names;
    for (size_t i = 0; i < table.size(); ++i) {
      const ExportEntry& entry = table[i];
      if (i != 0) {
        // Strictly ascending order also rules out a repeated ordinal.
        EXPECT_LT(table[i - 1].ordinal, entry.ordinal);
      }
      EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
      EXPECT_TRUE(std::all_of(std::begin(entry.reserved), std::end(entry.reserved), [](u8 b) { return b == 0; }));
      if (entry.IsFunction()) {
        ++functions;
        EXPECT_NE(entry.function, nullptr) << entry.name;
        // No two entries of any table share a host function.
        EXPECT_TRUE(all_functions.insert(entry.function).second) << entry.name;
      } else {
        EXPECT_EQ(entry.kind, ExportKind::kVariable);
        EXPECT_EQ(entry.function, nullptr) << entry.name;
      }
    }
    EXPECT_EQ(functions, e.functions);
  }
  // The value 3 names no module, and the answer is an empty table.
  EXPECT_TRUE(GetExports(static_cast<ExportModule>(3)).empty());
}

// Ordinals run from 1 to 931 with 919 entries, which leaves 931 - 919 = 12 without one. A change
// to the table that fills or opens a gap has to change this list too.
TEST(ExportTables, XboxkrnlGapsAreExactlyTheTwelveListed) {
  std::vector<u16> gaps;
  for (u16 ordinal = 1; ordinal <= 931; ++ordinal) {
    if (!FindByOrdinal(ExportModule::kXboxkrnl, ordinal)) gaps.push_back(ordinal);
  }
  EXPECT_EQ(gaps, (std::vector<u16>{705, 706, 714, 898, 903, 908, 910, 911, 912, 913, 914, 915}));
}

TEST(ExportTables, FindByOrdinal) {
  struct Case {
    ExportModule module;
    u16 ordinal;
    const char* name;  // null: no entry
  };
  // The cases take ordinals at both ends of a table, just past the end and inside gaps: 931 is the
  // last xboxkrnl entry, 932 lies beyond it and 898 is a hole between entries.
  const Case cases[] = {
      {ExportModule::kXboxkrnl, 0, nullptr},
      {ExportModule::kXboxkrnl, 1, "DbgBreakPoint"},
      {ExportModule::kXboxkrnl, 83, "KeBugCheckEx"},
      {ExportModule::kXboxkrnl, 413, "KiApcNormalRoutineNop_"},
      {ExportModule::kXboxkrnl, 479, "KiApcNormalRoutineNop"},
      {ExportModule::kXboxkrnl, 898, nullptr},
      {ExportModule::kXboxkrnl, 931, "XeCryptEccEcdsaVerifySignature"},
      {ExportModule::kXboxkrnl, 932, nullptr},
      {ExportModule::kXam, 1, "NetDll_WSAStartup"},
      {ExportModule::kXam, 37, nullptr},
      {ExportModule::kXam, 50, nullptr},
      {ExportModule::kXam, 480, "XamDbgPrint"},
      {ExportModule::kXam, 786, "Refresh_0"},
      {ExportModule::kXam, 2889, nullptr},
      {ExportModule::kXam, 2890, "XamVerifyXSignerSignature"},
      {ExportModule::kXam, 2891, nullptr},
      {ExportModule::kXbdm, 5, "DmCloseModuleSections_"},
      {ExportModule::kXbdm, 14, nullptr},
      {ExportModule::kXbdm, 373, "DmGetDebuggerConnection"},
      {ExportModule::kXbdm, 374, nullptr},
      {static_cast<ExportModule>(3), 1, nullptr},
  };
  for (const Case& c : cases) {
    const ExportEntry* entry = FindByOrdinal(c.module, c.ordinal);
    if (c.name == nullptr) {
      EXPECT_EQ(entry, nullptr) << int(c.module) << ":" << c.ordinal;
    } else {
      // Stops the test on a missing entry, because the next two checks dereference it.
      ASSERT_NE(entry, nullptr) << int(c.module) << ":" << c.ordinal;
      EXPECT_EQ(entry->ordinal, c.ordinal);
      EXPECT_EQ(entry->name, c.name);
    }
  }
}

// The direct index must answer exactly what a lower-bound search over the sorted table answers.
TEST(ExportTables, FindByOrdinalAgreesWithLowerBoundForEveryOrdinal) {
  for (ExportModule module : kModules) {
    auto table = GetExports(module);
    // The counter is wider than an ordinal: a u16 would wrap from 0xFFFF to 0 and the loop would
    // never end.
    for (u32 ordinal = 0; ordinal <= 0xFFFF; ++ordinal) {
      auto it = std::lower_bound(table.begin(), table.end(), ordinal,
                                 [](const ExportEntry& e, u32 o) { return e.ordinal < o; });
      // The search gives the first entry not below the ordinal, which for a gap is the next one
      // up: 898 lands on 899. Only an equal ordinal counts as found.
      const ExportEntry* expected = it != table.end() && it->ordinal == ordinal ? &*it : nullptr;
      // Compares addresses, so the look-up must return the table's own entry and not merely an
      // equal one.
      ASSERT_EQ(FindByOrdinal(module, static_cast<u16>(ordinal)), expected) << int(module) << ":" << ordinal;
    }
  }
}

TEST(ExportTables, VariablesAndNoReturnExports) {
  const ExportEntry* region = FindByOrdinal(ExportModule::kXboxkrnl, 12);
  ASSERT_NE(region, nullptr);
  EXPECT_EQ(region->name, "ExConsoleGameRegion");
  EXPECT_EQ(region->kind, ExportKind::kVariable);
  EXPECT_EQ(region->function, nullptr);
  // These are the two xam variables that the counts above leave over.
  for (u16 ordinal : {987, 2601}) {
    const ExportEntry* variable = FindByOrdinal(ExportModule::kXam, ordinal);
    ASSERT_NE(variable, nullptr);
    EXPECT_EQ(variable->kind, ExportKind::kVariable);
  }
  const ExportEntry* terminate = FindByOrdinal(ExportModule::kXboxkrnl, 25);
  ASSERT_NE(terminate, nullptr);
  EXPECT_EQ(terminate->name, "ExTerminateThread");
  EXPECT_TRUE(terminate->IsFunction());

  // Each pair is a module's enum value and an ordinal; every other combination in the loop below
  // must answer false.
  const std::set<std::pair<int, u16>> no_return = {{0, 25}, {0, 40}, {0, 82}, {0, 83},
                                                   {1, 420}, {1, 421}, {1, 425}};
  // Runs to 3, one past the last module, to check that an unknown module has no no-return exports.
  for (int module = 0; module <= 3; ++module) {
    for (u32 ordinal = 0; ordinal <= 0xFFFF; ++ordinal) {
      bool expected = no_return.count({module, static_cast<u16>(ordinal)}) != 0;
      ASSERT_EQ(IsNoReturnExport(static_cast<ExportModule>(module), static_cast<u16>(ordinal)), expected)
          << module << ":" << ordinal;
    }
  }
}

TEST(ExportTables, ModuleFromName) {
  struct Case {
    const char* name;
    std::optional<ExportModule> module;
  };
  const Case cases[] = {
      {"xboxkrnl", ExportModule::kXboxkrnl},     {"XBOXKRNL.EXE", ExportModule::kXboxkrnl},
      {"xboxkrnl.exe.x", ExportModule::kXboxkrnl}, {"XboxKrnl", ExportModule::kXboxkrnl},
      {"xboxkrnl.dll", std::nullopt},            {"xboxkrnlx", std::nullopt},
      {"xboxkrn", std::nullopt},                 {"xam", ExportModule::kXam},
      {"XAM", ExportModule::kXam},               {"xam.xex", ExportModule::kXam},
      {"XAM.XEX", ExportModule::kXam},           {"xamx", std::nullopt},
      {"xam2", std::nullopt},                    {"xam.dll", std::nullopt},
      {"xbdm", ExportModule::kXbdm},             {"xbdm.xex", ExportModule::kXbdm},
      {"Xbdm.Xex", ExportModule::kXbdm},         {"xbdm.exe", std::nullopt},
      {"", std::nullopt},                        {"x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ModuleFromName(c.name), c.module) << c.name;
}

}  // namespace
}  // namespace kiv::kernel
