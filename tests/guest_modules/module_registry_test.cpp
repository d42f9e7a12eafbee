// The module registry: system-module and loaded-module lists, look-ups by name, loading DLLs with
// the modules they import (DllMain attach and detach on the calling guest thread, references in the
// loader entries, rollback of failed loads), and the kernel imports of an image patched from the
// registry's xboxkrnl.exe.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_stop.h"
#include "kernel/memory/guest_range.h"
#include "kernel/modules/import_resolver.h"
#include "kernel/modules/import_source.h"
#include "kernel/modules/xex_module.h"
#include "kernel/objects/thread_state.h"
#include "kernel/runtime_interfaces.h"
#include "support/call_export.h"
#include "guest_modules/module_registry_fixture.h"

namespace kiv::kernel {
namespace {

using test::DllImage;
using test::ImportOf;
using ModuleRegistryTest = test::ModuleRegistryTest;

constexpr u32 kLibA = 0x82100000;
constexpr u32 kLibB = 0x82200000;

struct DllMainCall {
  u32 base;
  u32 reason;
};
std::vector<DllMainCall> g_dll_main_calls;
u64 g_dll_main_result = 1;

template <u32 kBase>
void DllMain(ppc::PPCContext& context, u8*) {
  g_dll_main_calls.push_back({kBase, static_cast<u32>(context.r4)});
  context.r3 = g_dll_main_result;
}

class RegistryLoadTest : public test::ModuleRegistryTest {
 protected:
  void SetUp() override {
    ModuleRegistryTest::SetUp();
    g_dll_main_calls.clear();
    g_dll_main_result = 1;
    SetExecutable();
    // Each DLL's code range with its DllMain, as a translated library would register them.
    ASSERT_TRUE(dispatcher_->InitializeFunctionTable(kLibA + 0x10000, 0x8000, kLibA, 0x30000, false));
    ASSERT_TRUE(dispatcher_->InitializeFunctionTable(kLibB + 0x10000, 0x8000, kLibB, 0x30000, false));
    ASSERT_TRUE(dispatcher_->SetFunction(kLibA + 0x10000, &DllMain<kLibA>));
    ASSERT_TRUE(dispatcher_->SetFunction(kLibB + 0x10000, &DllMain<kLibB>));
  }
  // liba imports ordinal 2 of libb, which exports two ordinals.
  void WritePair() {
    WriteFile("liba.xex", DllImage(kLibA, 1, {ImportOf("libb.xex", kLibA + 0x20100, 2)}).Build());
    WriteFile("libb.xex", DllImage(kLibB, 2).Build());
  }
  // Runs on a guest thread of the title, so DllMain can be called.
  template <typename F>
  auto OnGuestThread(F&& body) {
    test::CallExport thread(space_, &runtime_);
    ThreadState* previous = ThreadState::Get();
    ThreadState::Bind(&thread.thread());
    struct Restore {
      ThreadState* state;
      ~Restore() { ThreadState::Bind(state); }
    } restore{previous};
    return body();
  }
};

TEST_F(RegistryLoadTest, ADllPairLoadsAndUnloadsWithDllMainAttachAndDetach) {
  WritePair();
  const size_t objects_before = ObjectCount();
  const u64 generation_before = CurrentImportGeneration();
  // A bare name lies beside the executable.
  const std::expected<u32, Error> a = OnGuestThread([&] { return registry_->LoadUserModule("liba.xex", true); });
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(Module(*a)->GetPath(), "\\Device\\Cdrom0\\liba.xex");
  EXPECT_TRUE(sink_.Contains("Import library 'libb.xex' of 'liba' matched the file '\\Device\\Cdrom0\\libb.xex'"));
  ASSERT_EQ(registry_->GetModules().size(), 2u);
  const std::optional<u32> b = registry_->FindLoadedModule("libb.xex");
  ASSERT_TRUE(b);
  // Both entered the list, so cached imports resolve afresh.
  EXPECT_EQ(CurrentImportGeneration(), generation_before + 2);

  // The dependency attached first; its export is in liba's read-only slot, the thunk untouched.
  ASSERT_EQ(g_dll_main_calls.size(), 2u);
  EXPECT_EQ(g_dll_main_calls[0].base, kLibB);
  EXPECT_EQ(g_dll_main_calls[0].reason, 1u);
  EXPECT_EQ(g_dll_main_calls[1].base, kLibA);
  EXPECT_EQ(LoadBE<u32>(membase() + kLibA + 0x20100), kLibB + 0x10050);
  EXPECT_EQ(LoadBE<u32>(membase() + kLibA + 0x20104), 0x01000002u);
  EXPECT_FALSE(CheckGuestRange(space_, kLibA + 0x20100, 4, GuestAccess::kWrite));
  EXPECT_EQ(LoadCount(*a), 1u);
  EXPECT_EQ(LoadCount(*b), 1u);

  // By name: the listed module at the file's path, whichever way the path is spelt.
  EXPECT_EQ(registry_->FindModule("game:\\liba.xex", false), a);
  EXPECT_EQ(registry_->FindModule("LIBA.XEX", false), a);
  EXPECT_EQ(registry_->FindModule("liba", true), a);

  // Unloading liba releases libb, each detached on the way out.
  OnGuestThread([&] { registry_->UnloadUserModule(*a, true); });
  ASSERT_EQ(g_dll_main_calls.size(), 4u);
  EXPECT_EQ(g_dll_main_calls[2].base, kLibA);
  EXPECT_EQ(g_dll_main_calls[2].reason, 0u);
  EXPECT_EQ(g_dll_main_calls[3].base, kLibB);
  EXPECT_EQ(g_dll_main_calls[3].reason, 0u);
  EXPECT_TRUE(registry_->GetModules().empty());
  EXPECT_EQ(CurrentImportGeneration(), generation_before + 4);
  pin_ = {};
  EXPECT_EQ(ObjectCount(), objects_before);
  // Their ranges are free again.
  const std::expected<u32, Error> again = OnGuestThread([&] { return registry_->LoadUserModule("liba.xex", true); });
  EXPECT_TRUE(again) << again.error().message;
}

TEST_F(RegistryLoadTest, ARepeatedLoadAddsAReferenceAndRunsNoSecondDllMain) {
  WritePair();
  const std::expected<u32, Error> first = OnGuestThread([&] { return registry_->LoadUserModule("libb.xex", true); });
  ASSERT_TRUE(first);
  const std::expected<u32, Error> second =
      OnGuestThread([&] { return registry_->LoadUserModule("game:\\libb.xex", true); });
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(LoadCount(*first), 2u);
  EXPECT_EQ(g_dll_main_calls.size(), 1u);
  // liba binds to the loaded libb, taking a third reference.
  const std::expected<u32, Error> a = OnGuestThread([&] { return registry_->LoadUserModule("liba.xex", true); });
  ASSERT_TRUE(a);
  EXPECT_TRUE(sink_.Contains("Import library 'libb.xex' of 'liba' matched the loaded module '\\Device\\Cdrom0\\libb.xex'"));
  EXPECT_EQ(LoadCount(*first), 3u);

  // References go one at a time; the last unloads.
  registry_->ReleaseModuleReference(*first, false);
  registry_->ReleaseModuleReference(*first, false);
  EXPECT_EQ(registry_->GetModules().size(), 2u);
  // Off a guest thread DllMain is skipped with a note.
  registry_->UnloadUserModule(*a, true);
  EXPECT_TRUE(registry_->GetModules().empty());
  EXPECT_TRUE(sink_.Contains("DllMain(DLL_PROCESS_DETACH) skipped for 'liba', not on a kernel thread"));
  EXPECT_TRUE(sink_.Contains("DllMain(DLL_PROCESS_DETACH) skipped for 'libb', not on a kernel thread"));
  EXPECT_EQ(g_dll_main_calls.size(), 2u);  // the two attaches
}

TEST_F(RegistryLoadTest, ADllMainReturningFalseLeavesNoEntryReferenceOrHandle) {
  WritePair();
  const size_t objects_before = ObjectCount();
  g_dll_main_result = 0x100000000ull;  // only the low 32 bits count
  const std::expected<u32, Error> a = OnGuestThread([&] { return registry_->LoadUserModule("liba.xex", true); });
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().status, 0xC0000001u);
  EXPECT_TRUE(sink_.Contains("DllMain(DLL_PROCESS_ATTACH) returned FALSE for 'libb', rolling back load"));
  // libb was rolled back without a detach, so liba found nothing to import from.
  ASSERT_EQ(g_dll_main_calls.size(), 1u);
  EXPECT_TRUE(registry_->GetModules().empty());
  pin_ = {};
  EXPECT_EQ(ObjectCount(), objects_before);
}

TEST_F(RegistryLoadTest, AnImportCycleFailsAndLeavesNothing) {
  WriteFile("liba.xex", DllImage(kLibA, 1, {ImportOf("libb", kLibA + 0x20100, 1)}).Build());
  WriteFile("libb.xex", DllImage(kLibB, 1, {ImportOf("liba", kLibB + 0x20100, 1)}).Build());
  const size_t objects_before = ObjectCount();
  const u64 generation_before = CurrentImportGeneration();
  const std::expected<u32, Error> a = OnGuestThread([&] { return registry_->LoadUserModule("liba.xex", true); });
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().status, 0xC0000001u);
  EXPECT_TRUE(sink_.Contains("LoadUserModule: '\\Device\\Cdrom0\\liba.xex' already being loaded by another thread"));
  EXPECT_TRUE(registry_->GetModules().empty());
  EXPECT_TRUE(g_dll_main_calls.empty());
  EXPECT_EQ(CurrentImportGeneration(), generation_before);
  EXPECT_EQ(ObjectCount(), objects_before);
  // Nothing stays behind: the pair loads once the cycle is gone.
  WriteFile("libb.xex", DllImage(kLibB, 1).Build());
  EXPECT_TRUE(OnGuestThread([&] { return registry_->LoadUserModule("liba.xex", true); }));
}

TEST_F(RegistryLoadTest, ImportsThatNoModuleServes) {
  const struct {
    const char* label;
    std::vector<host::XexImportLibrary> imports;
    u32 status;
    const char* message;
  } cases[] = {
      {"no module or file of the name", {ImportOf("libc", kLibA + 0x20100, 1)}, 0xC0000135,
       "Import library 'libc' of 'liba' matches no loaded module or file"},
      {"an ordinal the exporter lacks", {ImportOf("libb", kLibA + 0x20100, 3)}, 0xC0000262,
       "Import of ordinal 3 from 'libb' by 'liba' is not exported"},
  };
  WriteFile("libb.xex", DllImage(kLibB, 2).Build());
  for (const auto& c : cases) {
    WriteFile("liba.xex", DllImage(kLibA, 1, c.imports).Build());
    const std::expected<u32, Error> a = registry_->LoadUserModule("liba.xex", false);
    ASSERT_FALSE(a) << c.label;
    EXPECT_EQ(a.error().status, c.status) << c.label;
    EXPECT_TRUE(sink_.Contains(c.message)) << c.label;
    EXPECT_TRUE(registry_->GetModules().empty()) << c.label;
  }
  // A missing file fails with the file system's status.
  const std::expected<u32, Error> missing = registry_->LoadUserModule("game:\\nothere.xex", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 0xC0000034u);
  EXPECT_TRUE(sink_.Contains("File game:\\nothere.xex was not found"));
}

TEST_F(RegistryLoadTest, AnImportFileListedElsewhereServesItsLibrary) {
  WriteFile("liba.xex", DllImage(kLibA, 1, {ImportOf("libb", kLibA + 0x20100, 1)}).Build());
  WriteFile("lib/LibB.xex", DllImage(kLibB, 1).Build());
  registry_->AddImportFile("game:\\lib\\LibB.xex");
  const std::expected<u32, Error> a = registry_->LoadUserModule("liba.xex", false);
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_TRUE(sink_.Contains("Import library 'libb' of 'liba' matched the listed file 'game:\\lib\\LibB.xex'"));
  EXPECT_EQ(LoadBE<u32>(membase() + kLibA + 0x20100), kLibB + 0x10040);
}

void StoppedDllMain(ppc::PPCContext&, u8*) { throw ThreadStop{3}; }

TEST_F(RegistryLoadTest, AThreadStoppedInDllMainLeavesThePathFreeToLoadAgain) {
  WriteFile("libb.xex", DllImage(kLibB, 2).Build());
  ASSERT_TRUE(dispatcher_->SetFunction(kLibB + 0x10000, &StoppedDllMain));
  EXPECT_THROW(OnGuestThread([&] { return registry_->LoadUserModule("libb.xex", true); }), ThreadStop);
  const std::optional<u32> listed = registry_->FindLoadedModule("libb.xex");
  ASSERT_TRUE(listed);
  registry_->UnloadUserModule(*listed, false);
  const std::expected<u32, Error> again = registry_->LoadUserModule("libb.xex", false);
  EXPECT_TRUE(again) << again.error().message;
}

// Modules come and go on several threads while another looks them up and resolves their exports;
// two threads loading one file get one module between them, or one is turned away; a module on its
// way out gains no reference.
TEST_F(RegistryLoadTest, ThreadsLoadAndUnloadSideBySide) {
  constexpr u32 kBases[] = {kLibA, kLibB, 0x82300000};
  for (size_t i = 0; i < std::size(kBases); ++i) {
    WriteFile(fmt::format("lib{}.xex", i), DllImage(kBases[i], 1).Build());
  }
  const size_t objects_before = ObjectCount();
  std::atomic<bool> done{false};
  std::atomic<int> turned_away{0};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < std::size(kBases) + 1; ++i) {
    // The last thread shares the first one's file.
    const std::string path = fmt::format("game:\\lib{}.xex", i % std::size(kBases));
    threads.emplace_back([&, path] {
      for (int round = 0; round < 20; ++round) {
        const std::expected<u32, Error> loaded = registry_->LoadUserModule(path, false);
        if (!loaded) {
          // Turned away while the other loads the file, or while its copy is still unloading.
          EXPECT_EQ(loaded.error().status, 0xC0000001u);
          ++turned_away;
          continue;
        }
        registry_->ReleaseModuleReference(*loaded, false);
      }
    });
  }
  std::thread reader([&] {
    while (!done.load()) {
      for (const u32 handle : registry_->GetModules()) ObjectPin pin = table_->LookupByHandle(handle);
      (void)registry_->FindModule("lib1.xex", false);
      (void)registry_->ResolveImport("lib2", 1);
    }
  });
  for (std::thread& thread : threads) thread.join();
  done = true;
  reader.join();
  EXPECT_TRUE(registry_->GetModules().empty());
  EXPECT_EQ(ObjectCount(), objects_before);
  EXPECT_LE(sink_.Count("LoadUserModule: 'game:\\lib0.xex' already being loaded by another thread"),
            static_cast<size_t>(turned_away.load()));
}

TEST_F(ModuleRegistryTest, SystemModulesAndTheExecutable) {
  const u32 kernel = ModuleObject::CreateKernelModule(runtime_, "xe:\\xboxkrnl.exe");
  const std::expected<u32, Error> listed = registry_->AddUserModule(kernel);
  ASSERT_TRUE(listed);
  EXPECT_NE(*listed, kernel);  // the registry's own duplicate
  ASSERT_TRUE(table_->CloseHandle(kernel));
  EXPECT_EQ(registry_->GetUserModules(), std::vector<u32>{*listed});
  const std::expected<u32, Error> refused = registry_->AddUserModule(0xF8FFFFF0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 0xC0000008u);

  const struct {
    std::string_view name;
    bool skip_system_list;
    std::optional<u32> found;
  } cases[] = {
      {"xboxkrnl.exe", false, *listed}, {"XBOXKRNL", false, *listed}, {"xboxkrnl.exe", true, std::nullopt},
      {"KERNEL32.dll", false, std::nullopt}, {"kernel32.DLL", true, std::nullopt}, {"xam.xex", false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(registry_->FindModule(c.name, c.skip_system_list), c.found) << c.name;
  EXPECT_TRUE(registry_->IsModuleLoaded("xboxkrnl"));
  EXPECT_FALSE(registry_->IsModuleLoaded(""));
  EXPECT_FALSE(registry_->FindLoadedModule("xboxkrnl"));

  // The empty name is the executable, none until it is set.
  EXPECT_EQ(registry_->FindModule("", false), std::nullopt);
  SetExecutable();
  const std::optional<u32> executable = registry_->GetExecutableModule();
  ASSERT_TRUE(executable);
  EXPECT_EQ(registry_->FindModule("", false), executable);
  EXPECT_EQ(Module(*executable)->GetPath(), "\\Device\\Cdrom0\\default.xex");
  registry_->SetExecutableModule(0);
  EXPECT_FALSE(registry_->GetExecutableModule());
}

TEST_F(ModuleRegistryTest, ItsFaceAnswersAsTheRuntimeInterface) {
  RuntimeInterfaceFaces faces{};
  faces.module_registry = static_cast<IModuleRegistry*>(&*registry_);
  PublishServingTitleState(&faces);
  EXPECT_EQ(QueryRuntimeInterface("kiv::kernel::IModuleRegistry", 1), static_cast<IModuleRegistry*>(&*registry_));
  EXPECT_EQ(QueryRuntimeInterface("kiv::kernel::IModuleRegistry", 2), nullptr);
  WithdrawServingTitleState(&faces);
  EXPECT_EQ(CurrentModuleImportSource(), static_cast<ModuleImportSource*>(&*registry_));
  registry_.reset();
  EXPECT_EQ(CurrentModuleImportSource(), nullptr);
}

// The title's kernel imports: a function's slot gets the image's own thunk, a variable's slot the
// kernel module's address for it or the marker; other libraries are only recorded.
TEST_F(ModuleRegistryTest, KernelImportsArePatchedFromTheRegistrysXboxkrnl) {
  const u32 kernel = ModuleObject::CreateKernelModule(runtime_, "xe:\\xboxkrnl.exe");
  constexpr u16 kDbgBreakPoint = 1, kExConsoleGameRegion = 12, kExEventObjectType = 14, kKeTimeStampBundle = 173;
  Module(kernel)->SetVariableAddress(kExEventObjectType, 0x80001000);
  ASSERT_TRUE(registry_->AddUserModule(kernel));
  static_assert(UnboundVariableMarker(0x1234) == 0xD234BEEF);

  host::XexBuilder title;
  title.entry_point = 0x82010000;
  title.sections.push_back({".text", 0x10000, std::vector<u8>(0x100, 0x60), 0, 0x60000020});
  title.sections.push_back({".idata", 0x20000, std::vector<u8>(0x100, 0), 0, 0x40000040});
  title.imports.push_back({"xboxkrnl.exe",
                           {0, 0x20000000, 0x20000000},
                           {{0x82020000, 0, kDbgBreakPoint},
                            {0x82020004, 1, kDbgBreakPoint},
                            {0x82020010, 0, kExEventObjectType},
                            {0x82020014, 0, kExConsoleGameRegion},
                            {0x82020018, 0, 0x1234},
                            {0x8202001C, 2, kKeTimeStampBundle}}});
  title.imports.push_back(ImportOf("mylib.xex", 0x82020040, 1));
  WriteFile("default.xex", title.Build());
  const u32 handle = ModuleObject::CreateUserModule(runtime_);
  ASSERT_EQ(Module(handle)->LoadFromFile("game:\\default.xex"), 0u);

  const struct {
    u32 slot;
    u32 value;
    const char* label;
  } slots[] = {
      {0x82020000, 0x82020004, "a function's slot holds the image's own thunk"},
      {0x82020004, 0x01000001, "the thunk itself is left as written"},
      {0x82020010, 0x80001000, "a bound variable"},
      {0x82020014, 0xD00CBEEF, "an unbound variable reads the marker"},
      {0x82020018, 0x00001234, "an ordinal the kernel does not export is left"},
      {0x8202001C, 0x020000AD, "a record of type 2 is left"},
      {0x82020040, 0x00000001, "a library of no system module is only recorded"},
      {0x82020044, 0x01000001, "and its thunk too"},
  };
  for (const auto& s : slots) EXPECT_EQ(LoadBE<u32>(membase() + s.slot), s.value) << s.label;
  EXPECT_TRUE(sink_.Contains("Patched function import xboxkrnl:0x1 (DbgBreakPoint) -> 0x82020004"));
  EXPECT_TRUE(sink_.Contains("Patched variable import xboxkrnl:0xe (ExEventObjectType) -> 0x80001000"));
  EXPECT_TRUE(sink_.Contains("Variable import xboxkrnl:0xc (ExConsoleGameRegion) not implemented"));

  const auto& libraries = Module(handle)->GetXEX()->GetImportLibraries();
  ASSERT_EQ(libraries.size(), 2u);
  ASSERT_EQ(libraries[0].imports.size(), 5u);
  EXPECT_EQ(libraries[0].imports[0].ordinal, kDbgBreakPoint);  // one record for the slot and the thunk
  EXPECT_EQ(libraries[0].imports[0].value_address, 0x82020000u);
  EXPECT_EQ(libraries[0].imports[0].thunk_address, 0x82020004u);
  EXPECT_EQ(libraries[0].imports[3].ordinal, kKeTimeStampBundle);
  EXPECT_EQ(libraries[0].imports[3].value_address, 0u);
  EXPECT_EQ(libraries[0].imports[3].thunk_address, 0u);
  EXPECT_EQ(libraries[1].name, "mylib.xex");
}


constexpr u32 kLibT = 0x82400000;  // the translated fixture library's DLL

void Sentinel(ppc::PPCContext& context, u8*) { context.r3 = 0xBAD; }

class TranslatedLibraryTest : public RegistryLoadTest {
 protected:
  void SetUp() override {
    RegistryLoadTest::SetUp();
    WriteFile("libt.xex", DllImage(kLibT, 1).Build());
    registry_->RegisterRecompiledModule("libt.xex", "GAME:/libt.xex", KIV_TRANSLATED_FIXTURE);
  }
};

TEST_F(TranslatedLibraryTest, ItsFunctionsServeWhileItIsLoadedAndItsThunksGoWithIt) {
  EXPECT_TRUE(sink_.Contains(std::string("Registered recompiled module: pe='libt.xex' path='game:\\libt.xex' lib='") +
                             KIV_TRANSLATED_FIXTURE + "'"));
  registry_->RegisterRecompiledModule("other.xex", "game:\\LIBT.XEX", nullptr);
  EXPECT_TRUE(sink_.Contains(
      "RegisterRecompiledModule: duplicate guest_path 'game:\\libt.xex' (existing pe='libt.xex', new pe='other.xex')"));

  const u32 kernel = ModuleObject::CreateKernelModule(runtime_, "xe:\\xboxkrnl.exe");
  ASSERT_TRUE(registry_->AddUserModule(kernel));
  ASSERT_TRUE(dispatcher_->InitializeFunctionTable(0x82010000, 0x8000, 0x82000000, 0x30000, true));
  const std::expected<u32, Error> t = OnGuestThread([&] { return registry_->LoadUserModule("game:\\libt.xex", true); });
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(Module(*t)->GetRecompiledPath(), "game:\\libt.xex");
  ASSERT_NE(dispatcher_->GetFunction(kLibT + 0x10040), nullptr);

  // Translated code of the title reaches the library's export through its import record.
  ModuleImport import{"libt", 1, nullptr, 0};
  const u64 result = OnGuestThread([&] {
    test::CallExport call(space_, &runtime_);
    return call(ResolveModuleImport(import));
  });
  EXPECT_EQ(result, 0x4B1Du);

  // Each calling module gets its own thunk of the export, and of the kernel's functions.
  ModuleObject* library = Module(*t);
  const u32 title_thunk = library->GetExportAddress(1, 0x82010010);
  EXPECT_EQ(title_thunk, 0x82018000u);
  EXPECT_EQ(library->GetExportAddress(1, 0x82010020), title_thunk);
  const u32 own_thunk = library->GetExportAddress(1, kLibT + 0x10010);
  EXPECT_EQ(own_thunk, kLibT + 0x18000);
  const u32 kernel_thunk = Module(kernel)->GetExportAddress(1, kLibT + 0x10010);
  EXPECT_EQ(kernel_thunk, kLibT + 0x18004);
  const u32 title_kernel_thunk = Module(kernel)->GetExportAddress(1, 0x82010010);

  // Unloading drops its functions and every module's thunks inside its reserve.
  const u64 generation = CurrentImportGeneration();
  OnGuestThread([&] { registry_->UnloadUserModule(*t, true); });
  EXPECT_EQ(CurrentImportGeneration(), generation + 1);
  EXPECT_EQ(dispatcher_->GetFunction(kLibT + 0x10040), nullptr);
  const std::expected<u32, Error> again = registry_->LoadUserModule("game:\\libt.xex", false);
  ASSERT_TRUE(again) << again.error().message;
  const u32 fresh = Module(kernel)->GetExportAddress(1, kLibT + 0x10010);
  EXPECT_EQ(fresh, kLibT + 0x18000);
  EXPECT_NE(dispatcher_->GetFunction(fresh), nullptr);
  EXPECT_EQ(Module(kernel)->GetExportAddress(1, 0x82010010), title_kernel_thunk);  // the title keeps its own
  registry_->ReleaseRecompiledLibraries();
}

TEST_F(TranslatedLibraryTest, ALibraryWhoseLayoutDiffersIsRefused) {
  constexpr u32 kElsewhere = 0x82500000;
  WriteFile("libm.xex", DllImage(kElsewhere, 1).Build());
  registry_->RegisterRecompiledModule("libm.xex", "game:\\libm.xex", KIV_TRANSLATED_FIXTURE);
  const size_t objects_before = ObjectCount();
  const std::expected<u32, Error> m = registry_->LoadUserModule("game:\\libm.xex", false);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().status, 0xC0000001u);
  EXPECT_TRUE(sink_.Contains("Recompiled module 'libm.xex' layout does not match loaded XEX (DLL image=82400000-82430000, "
                             "XEX image=82500000-82530000)"));
  EXPECT_TRUE(registry_->GetModules().empty());
  EXPECT_EQ(ObjectCount(), objects_before);
  // A library that cannot be opened.
  registry_->RegisterRecompiledModule("libb.xex", "game:\\libb.xex", "/nonexistent/libkiv_nothing.so");
  WriteFile("libb.xex", DllImage(kLibB, 1).Build());
  ASSERT_FALSE(registry_->LoadUserModule("game:\\libb.xex", false));
  EXPECT_TRUE(sink_.Contains("Failed to load shared library for module 'libb.xex'"));
  // The failed attachments left nothing behind: the matching library still attaches.
  EXPECT_TRUE(registry_->LoadUserModule("game:\\libt.xex", false));
}

// A record resolved under one title's registry, in a library that stays loaded, resolves afresh under
// the next title's registry even when both have seen as many loads.
TEST_F(TranslatedLibraryTest, ARecordCachedUnderOneRegistryResolvesAfreshUnderTheNext) {
  ModuleImport import{"libt", 1, nullptr, 0};
  const auto load_and_resolve = [&] {
    EXPECT_TRUE(registry_->LoadUserModule("game:\\libt.xex", false));
    return OnGuestThread([&] {
      test::CallExport call(space_, &runtime_);
      return call(ResolveModuleImport(import));
    });
  };
  EXPECT_EQ(load_and_resolve(), 0x4B1Du);
  const u64 first_generation = import.generation;

  registry_->UnloadAllModules();
  registry_.reset();
  registry_.emplace(runtime_, *table_);
  runtime_.GetState().SetModuleRegistry(&*registry_);
  registry_->RegisterRecompiledModule("libt.xex", "game:\\libt.xex", KIV_TRANSLATED_FIXTURE);
  // Were the count the registry's own, it would now equal the stamp and the stale pointer would serve.
  import.function = &Sentinel;
  EXPECT_EQ(load_and_resolve(), 0x4B1Du);
  EXPECT_NE(import.generation, first_generation);
}

}  // namespace
}  // namespace kiv::kernel
