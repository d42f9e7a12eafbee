// The look-ups that guest images drive when their imports are bound: module names (an image names
// its libraries in any case and with or without an extension) and ordinals, and the run-time import
// resolver over a registry that answers from the system tables.
//   input: [module] [ordinal, 2 bytes] [name...]
// ModuleFromName equals a plain reading of the names it accepts; FindByOrdinal equals a search of
// the module's table (null for gaps and out-of-range ordinals); the resolver returns the table's
// function and caches it per record.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/modules/export_tables.h"
#include "kernel/modules/import_resolver.h"
#include "kernel/modules/import_source.h"
#include "kernel/objects/thread_state.h"
#include "support/fuzz_support.h"

namespace kiv::kernel {
namespace {

using fuzz::Check;

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A module's bare name, or its file name followed by anything.
std::optional<ExportModule> ReadModuleName(std::string_view name) {
  const std::string lower = Lower(name);
  const struct {
    std::string_view bare, file;
    ExportModule module;
  } modules[] = {{"xboxkrnl", "xboxkrnl.exe", ExportModule::kXboxkrnl},
                 {"xam", "xam.xex", ExportModule::kXam},
                 {"xbdm", "xbdm.xex", ExportModule::kXbdm}};
  for (const auto& m : modules) {
    if (lower == m.bare || lower.starts_with(m.file)) return m.module;
  }
  return std::nullopt;
}

const ExportEntry* SearchTable(ExportModule module, u16 ordinal) {
  for (const ExportEntry& entry : GetExports(module)) {
    if (entry.ordinal == ordinal) return &entry;
  }
  return nullptr;
}

// The registry of a title whose modules are the system modules.
class SystemRegistry final : public ModuleImportSource {
 public:
  SystemRegistry() { PublishModuleImportSource(this); }
  ~SystemRegistry() override { WithdrawModuleImportSource(this); }
  ppc::PPCFunc* ResolveImport(std::string_view library, u16 ordinal) override {
    const auto module = ModuleFromName(library);
    const ExportEntry* entry = module ? FindByOrdinal(*module, ordinal) : nullptr;
    return entry ? entry->function : nullptr;
  }
  void Reload() { AdvanceGeneration(); }
};

}  // namespace
}  // namespace kiv::kernel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kiv::kernel;
  if (size < 3) return 0;
  const auto module = static_cast<ExportModule>(data[0] % 4);  // 3 is no module
  const auto ordinal = static_cast<kiv::u16>(data[1] | data[2] << 8);
  const std::string name(reinterpret_cast<const char*>(data + 3), size - 3);

  const ExportEntry* found = FindByOrdinal(module, ordinal);
  Check(found == (data[0] % 4 == 3 ? nullptr : SearchTable(module, ordinal)), "FindByOrdinal disagrees with the table");
  if (found) Check(found->ordinal == ordinal && (found->IsFunction() == (found->function != nullptr)), "a bad entry");
  (void)IsNoReturnExport(module, ordinal);

  const auto named = ModuleFromName(name);
  Check(named == ReadModuleName(name), "ModuleFromName disagrees with the names it accepts");

  // An import record as a translated library keeps it, resolved on a thread with a guest thread
  // state; only records the registry can answer are resolved (an unresolvable one ends the process).
  static SystemRegistry registry;
  static const bool bound = (kiv::fuzz::SilenceLog(), kiv::fuzz::BindGuestThread(), true);
  (void)bound;
  const ExportEntry* entry = named ? FindByOrdinal(*named, ordinal) : nullptr;
  if (!entry || !entry->function) return 0;
  ModuleImport import{name.c_str(), ordinal, nullptr, 0};
  Check(ResolveModuleImport(import) == entry->function, "the resolver returned another function");
  Check(ResolveModuleImport(import) == entry->function && import.generation == registry.Generation(),
        "a cached import changed");
  if (data[0] & 0x80) {
    registry.Reload();
    Check(ResolveModuleImport(import) == entry->function, "an import resolved again returned another function");
  }
  return 0;
}
