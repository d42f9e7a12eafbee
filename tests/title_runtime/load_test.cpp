// Loading and unloading a title: every refusal with its message, nothing left behind by a failed
// load, the translated-function registration, tool mode, and what a loaded title serves.
#include <fstream>

#include <gtest/gtest.h>

#include "base/capture_sink.h"
#include "base/endian.h"
#include "kernel/kernel_block.h"
#include "kernel/memory/address_space.h"
#include "kernel/modules/function_dispatcher.h"
#include "kernel/modules/module_object.h"
#include "kernel/modules/module_registry.h"
#include "kernel/objects/kernel_object.h"
#include "kernel/objects/object_table.h"
#include "kernel/objects/thread_registry.h"
#include "kernel/runtime_interfaces.h"
#include "kernel/title_runtime.h"
#include "title_host.h"

namespace kiv::test {
namespace {

using kernel::TitleRuntime;

// Runs TitleRuntime through Load and Unload and checks refusals by their exact text. The usual
// path is to attach a TitleHost, change settings, load, check, unload and detach, in that order,
// because a load reads the settings and calls into the host. After a failed load
// ExpectNothingLoaded looks for leftovers, and several tests then load the same runtime again to
// show that it is still usable. The two empty functions serve only as addresses to put in mapping
// tables.
void Translated(ppc::PPCContext&, u8*) {}
void OtherTranslated(ppc::PPCContext&, u8*) {}

constexpr u32 kCode = 0x82000000;

ppc::PPCImage ToolImage() { return ppc::PPCImage{}; }

// The image holds only the pointer, so the caller's table must live at least until Load has read
// it. Null stands for an image with code but no mappings. The code range ends at 0x82001000, well
// inside the image, which ends at 0x82010000.
ppc::PPCImage CodeImage(const ppc::PPCFunctionMapping* mappings) {
  ppc::PPCImage image;
  image.code_start = kCode;
  image.code_size = 0x1000;
  image.image_start = kCode;
  image.image_size = 0x10000;
  image.mappings = mappings;
  return image;
}

// Looks at the runtime and also at the process-wide registration and interface lookup. It
// therefore fails while another runtime is loaded, which is why OneRuntimeAtATime checks its
// refused runtime in another way.
void ExpectNothingLoaded(TitleRuntime& runtime) {
  EXPECT_FALSE(runtime.IsLoaded());
  EXPECT_EQ(kernel::GetProcessRuntime(), nullptr);
  EXPECT_EQ(runtime.GetState().GetAddressSpace(), nullptr);
  EXPECT_EQ(runtime.GetState().GetObjectTable(), nullptr);
  EXPECT_EQ(runtime.GetState().GetKernelBlockAddress(), 0u);
  EXPECT_EQ(kernel::QueryRuntimeInterface("kiv::kernel::IObjectTable", 2), nullptr);
}

void ExpectError(const std::expected<void, Error>& result, std::string_view message, u32 status = 0) {
  // Has to leave the helper here on an unexpected success, because reading error() from a result
  // that holds a value is undefined.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, 6);
  EXPECT_EQ(result.error().message, message);
  EXPECT_EQ(result.error().status, status);
}

TEST(TitleLoad, ARuntimeAssembledFromPartsNeverLoads) {
  TitleHost host;
  host.Attach();
  kernel::GuestAddressSpace space;
  TitleRuntime runtime(&space);
  ExpectError(runtime.Load(), "the runtime was not built from an image");
  runtime.Unload();  // owns nothing: nothing to undo
  // The address space belongs to the test, so Unload must leave it in place, whereas a runtime
  // built from an image ends up with none.
  EXPECT_EQ(runtime.GetState().GetAddressSpace(), &space);
  host.Detach();
}

TEST(TitleLoad, WithoutTheModuleOrTheXAMModuleNothingIsBuilt) {
  {
    // No host exists in this block yet, so the kernel module cannot be running.
    TitleRuntime runtime(ToolImage());
    ExpectError(runtime.Load(), "runtime load failed, the kernel module is not running");
    ExpectNothingLoaded(runtime);
  }
  // False leaves out the xam module. The refusal comes before anything is attached, so the list of
  // xam calls stays empty.
  TitleHost host(false);
  host.Attach();
  TitleRuntime runtime(ToolImage());
  ExpectError(runtime.Load(), "runtime load failed, the kivxam module is not loaded, a title cannot launch without it");
  ExpectNothingLoaded(runtime);
  EXPECT_TRUE(host.xam.calls.empty());
  host.Detach();
}

TEST(TitleLoad, ToolModeLoadsServesAndUnloads) {
  TitleHost host;
  host.Attach();
  // Created before Load so that it catches the messages of the load.
  log::CaptureSink sink;
  TitleRuntime runtime(ToolImage());
  auto loaded = runtime.Load();
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_TRUE(runtime.IsLoaded());
  // Loading does not launch: the title is loaded but not yet running.
  EXPECT_FALSE(runtime.IsRunning());
  EXPECT_EQ(kernel::GetProcessRuntime(), &runtime);
  EXPECT_TRUE(sink.Contains("Runtime initialized in tool mode (no GPU)"));
  EXPECT_FALSE(sink.Contains("Registered 0 recompiled functions (0 duplicates, 0 rejected)"));
  // The lookup by name and version hands out the runtime's own objects, so the addresses must be
  // equal.
  EXPECT_EQ(kernel::QueryRuntimeInterface("kiv::kernel::IObjectTable", 2), &runtime.GetObjectTable());
  EXPECT_EQ(kernel::QueryRuntimeInterface("kiv::kernel::IThreadRegistry", 2), &runtime.GetThreadRegistry());
  EXPECT_EQ(runtime.GetTitleID(), 0x4D5307E6u);
  // The title is attached before its language is set.
  EXPECT_EQ((std::vector<std::string>{"AttachTitle", "SetLanguage 1"}), host.xam.calls);

  // The kernel block, in guest memory.
  const u32 block = runtime.GetState().GetKernelBlockAddress();
  ASSERT_NE(block, 0u);
  EXPECT_EQ(block % 32, 0u);
  const u8* guest = runtime.GetMembase().get();
  EXPECT_EQ(LoadBE<u32>(guest + block + kernel::kFixedWordsOffset), 0x80000000u);
  // This list head points at itself by guest address, which shows that the block was written for
  // the place where it really lies.
  EXPECT_EQ(LoadBE<u32>(guest + block + 0x120), block + 0x120);
  EXPECT_EQ(runtime.GetState().GetTitleProcessType(), 1);
  // The thread record is the first thing in the block, so its address is that of the block.
  EXPECT_EQ(runtime.GetState().GetObjectTypeAddress(kernel::ObjectKind::kThread), block);

  // The system modules, in creation order.
  std::vector<std::pair<std::string, std::string>> modules;
  // The registry gives handles, and each one is resolved through the object table and pinned while
  // its module is read.
  for (u32 handle : runtime.GetModuleRegistry().GetUserModules()) {
    kernel::ObjectPin pin = runtime.GetObjectTable().LookupByHandle(handle);
    ASSERT_TRUE(pin);
    const auto* module = pin->As<kernel::ModuleObject>();
    ASSERT_NE(module, nullptr);
    modules.emplace_back(module->GetPath(), module->GetName());
  }
  EXPECT_EQ(modules, (std::vector<std::pair<std::string, std::string>>{
                         {"xe:\\xboxkrnl.exe", "xboxkrnl"}, {"xe:\\xam.xex", "xam"}, {"xe:\\xbdm.xex", "xbdm"}}));
  EXPECT_EQ(kernel::QueryRuntimeInterface("kiv::kernel::IModuleRegistry", 1), &runtime.GetModuleRegistry());

  // A refused second load must not disturb the title that is already loaded.
  ExpectError(runtime.Load(), "the title is already loaded");
  EXPECT_TRUE(runtime.IsLoaded());

  // Drops the calls made by the load, so that the comparison below sees only the teardown.
  host.xam.calls.clear();
  runtime.Unload();
  ExpectNothingLoaded(runtime);
  // Loaded, never launched: threads stop (none run), the host attachment goes, then the title.
  EXPECT_EQ((std::vector<std::string>{"NotifyThreadsStopping", "DetachHost", "BeginTeardown", "NotifyThreadsStopping", "DetachTitle"}),
            host.xam.calls);

  ASSERT_TRUE(runtime.Load());  // a fresh runtime again
  EXPECT_NE(runtime.GetState().GetKernelBlockAddress(), 0u);
  runtime.Unload();
  host.Detach();
}

// The imports setting is split at '|' into files under game:, empty pieces dropped, order kept.
TEST(TitleLoad, ImportFilesComeFromTheImportsSetting) {
  TitleHost host;
  host.Attach();
  TitleRuntime runtime(ToolImage());
  // In the third case the split gives "", a.xex, "", libs\b.dll and "", of which two remain. The
  // files are not created here and the load succeeds all the same.
  const struct {
    std::string_view setting;
    std::vector<std::string> files;
  } cases[] = {
      {"", {}},
      {"a.xex", {"game:\\a.xex"}},
      {"|a.xex||libs\\b.dll|", {"game:\\a.xex", "game:\\libs\\b.dll"}},
      {"b.xex|a.xex", {"game:\\b.xex", "game:\\a.xex"}},
      {"|||", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    // The setting is read by Load, so it has to be set before each pass, and the Unload at the end
    // of a pass is what lets the next one load.
    host.Set("title", "imports", c.setting);
    auto loaded = runtime.Load();
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(runtime.GetState().GetModuleRegistry()->GetImportFiles(), c.files);
    runtime.Unload();
  }
  host.Detach();
}

TEST(TitleLoad, OneRuntimeAtATime) {
  TitleHost host;
  host.Attach();
  TitleRuntime first(ToolImage());
  ASSERT_TRUE(first.Load());
  TitleRuntime second(ToolImage());
  // The refusal leaves the first runtime registered, and its interfaces can still be looked up
  // after the second one is unloaded below.
  ExpectError(second.Load(), "runtime load failed, another runtime is active");
  EXPECT_FALSE(second.IsLoaded());
  EXPECT_EQ(kernel::GetProcessRuntime(), &first);
  second.Unload();
  EXPECT_EQ(kernel::GetProcessRuntime(), &first);  // a teardown clears only its own registration
  EXPECT_NE(kernel::QueryRuntimeInterface("kiv::kernel::IObjectTable", 2), nullptr);
  first.Unload();
  // The refused runtime loads once the first one is gone, so the refusal left no lasting mark on
  // it.
  ASSERT_TRUE(second.Load());
  second.Unload();
  host.Detach();
}

TEST(TitleLoad, NeverLoadedUnloadCallsNoHostInterface) {
  TitleHost host;
  host.Attach();
  // Taken after Attach, so that only what the runtime does later can change the counts.
  const size_t queries = host.host.Queries().size();
  const auto registry_calls = host.registry.Calls();
  {
    TitleRuntime runtime(ToolImage());
    runtime.Unload();
    // A second Unload and then the destructor must be as quiet as the first call.
    runtime.Unload();
  }
  EXPECT_TRUE(host.xam.calls.empty());
  EXPECT_EQ(host.host.Queries().size(), queries);
  EXPECT_EQ(host.registry.Calls(), registry_calls);
  host.Detach();
}

TEST(TitleLoad, AFailedXAMAttachTearsEverythingDown) {
  TitleHost host;
  host.Attach();
  // The teardown runs in full even though the attach itself failed: the five calls after
  // AttachTitle are the same as in a normal unload. SetLanguage is missing because the load
  // stopped before it.
  host.xam.attach_failure = Error{6, "the title cannot attach", 0};
  TitleRuntime runtime(ToolImage());
  ExpectError(runtime.Load(), "runtime load failed, the title cannot attach");
  ExpectNothingLoaded(runtime);
  EXPECT_EQ((std::vector<std::string>{"AttachTitle", "NotifyThreadsStopping", "DetachHost", "BeginTeardown", "NotifyThreadsStopping",
                                      "DetachTitle"}),
            host.xam.calls);
  host.xam.attach_failure.reset();
  // The same runtime loads as soon as the failure is gone.
  ASSERT_TRUE(runtime.Load());
  runtime.Unload();
  host.Detach();
}

TEST(TitleLoad, AMissingExecutableIsRefused) {
  TitleHost host;
  host.Attach();
  // No such file is created, and the message names it by its guest path under game:.
  host.Set("title", "entry", "x.xex");
  TitleRuntime runtime(ToolImage());
  ExpectError(runtime.Load(), "Entrypoint XEX game:\\x.xex was not found");
  ExpectNothingLoaded(runtime);
  // Without an entry there is no executable to look for, so the same runtime now loads.
  host.Set("title", "entry", "");
  ASSERT_TRUE(runtime.Load());
  runtime.Unload();
  host.Detach();
}

TEST(TitleLoad, NoGameFolderSkipsTheMountsWithAWarning) {
  TitleHost host;
  host.Attach();
  // An empty game folder is a warning and not a refusal: the load goes on without the mounts.
  host.Set("title", "game_root", "");
  log::CaptureSink sink;
  TitleRuntime runtime(ToolImage());
  ASSERT_TRUE(runtime.Load());
  EXPECT_TRUE(sink.Contains("TitleRuntime::Load: no game_data_root, the standard mounts are skipped"));
  runtime.Unload();
  host.Detach();
}

TEST(TitleLoad, LanguageOfTheKernelSettings) {
  struct Case {
    const char* setting;
    u8 language;
    bool warned;
  };
  // 0 becomes 1 silently, 17 is still accepted, and from 18 on the language falls back to 1 with a
  // warning.
  const Case cases[] = {{"0", 1, false}, {"1", 1, false}, {"17", 17, false}, {"18", 1, true}, {"200", 1, true}};
  TitleHost host;
  host.Attach();
  for (const Case& c : cases) {
    host.Set("kernel", "user_language", c.setting);
    // A new sink for each case, so that a warning from an earlier one cannot be found again.
    log::CaptureSink sink;
    TitleRuntime runtime(ToolImage());
    ASSERT_TRUE(runtime.Load());
    EXPECT_EQ(runtime.GetUserLanguage(), c.language) << c.setting;
    // Compared with the flag, so an unwanted warning fails the test just as a missing one does.
    EXPECT_EQ(sink.Contains(fmt::format("kernel.user_language {} is not a title language, using English", c.setting)),
              c.warned);
    runtime.Unload();
  }
  host.Detach();
}

TEST(TitleLoad, TranslatedFunctionsAreRegisteredWithDuplicatesWarned) {
  TitleHost host;
  host.Attach();
  // Traced through: +0x10 is registered, the null entry is skipped, the second +0x10 counts as
  // registered and as a duplicate, +0x30 is registered, and the zero address ends the table. That
  // gives 3 registered and 1 duplicate for two distinct addresses.
  const ppc::PPCFunctionMapping mappings[] = {
      {kCode + 0x10, &Translated},
      {kCode + 0x20, nullptr},  // skipped, counts as nothing
      {kCode + 0x10, &OtherTranslated},
      {kCode + 0x30, &OtherTranslated},
      {0, nullptr},
      {kCode + 0x40, &Translated},  // after the end
  };
  log::CaptureSink sink;
  TitleRuntime runtime(CodeImage(mappings));
  auto loaded = runtime.Load();
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_TRUE(sink.Contains("func_mappings: duplicate guest address 82000010"));
  EXPECT_TRUE(sink.Contains("Registered 3 recompiled functions (1 duplicates, 0 rejected)"));
  EXPECT_TRUE(sink.Contains("Runtime setup complete (code 82000000 to 82001000, image 82000000 to 82010000)"));
  EXPECT_TRUE(sink.Contains("Codegen config skip_lr=false skip_msr=false ctr=false xer=false cr=false "
                            "reserved=false non_argument=false non_volatile=false"));
  EXPECT_FALSE(sink.Contains("Runtime initialized in tool mode (no GPU)"));
  // The later entry wins when an address appears twice.
  EXPECT_EQ(runtime.FindFunction(kCode + 0x10).value(), &OtherTranslated);
  EXPECT_EQ(runtime.FindFunction(kCode + 0x30).value(), &OtherTranslated);
  auto missing = runtime.FindFunction(0x8200ABCD);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, 10);
  EXPECT_EQ(missing.error().message, "no function at 8200ABCD");
  runtime.Unload();
  host.Detach();
}

TEST(TitleLoad, RejectedMappingsFailTheLoad) {
  TitleHost host;
  host.Attach();
  // One good entry does not save the load. The whole table is still gone through before it fails,
  // so the log gives the full count: 1 registered and 2 rejected.
  const ppc::PPCFunctionMapping mappings[] = {
      {kCode + 0x10, &Translated},
      {0x1'8200'0020ull, &Translated},  // needs more than 32 bits: refused, never cut to 82000020
      {0x90000000, &Translated},        // outside the code range
      {0, nullptr},
  };
  log::CaptureSink sink;
  TitleRuntime runtime(CodeImage(mappings));
  ExpectError(runtime.Load(), "runtime load failed, 2 func_mappings entries were rejected");
  EXPECT_TRUE(sink.Contains("Registered 1 recompiled functions (0 duplicates, 2 rejected)"));
  ExpectNothingLoaded(runtime);
  host.Detach();
}

TEST(TitleLoad, CallUsageOfATranslatedFunction) {
  TitleHost host;
  host.Attach();
  const ppc::PPCFunctionMapping mappings[] = {{kCode + 0x10, &Translated}, {kCode + 0x20, &Translated}, {0, nullptr}};
  // Listed in the opposite order to the mappings on purpose. Translated is mapped at +0x10 first,
  // so 0x201 is expected although the entry for +0x20 comes first here.
  const ppc::PPCCallUsage usage[] = {{kCode + 0x20, 3}, {kCode + 0x10, 0x201}, {0, 0}};
  ppc::PPCImage image = CodeImage(mappings);
  image.call_usage = usage;
  TitleRuntime runtime(image);
  ASSERT_TRUE(runtime.Load());
  // The first mapping record of the function names the address.
  auto found = runtime.GetState().FindCallUsage(&Translated);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->usage, 0x201u);
  // This function has no mapping and so no address to look usage up by.
  EXPECT_FALSE(runtime.GetState().FindCallUsage(&OtherTranslated));
  runtime.Unload();
  host.Detach();
}

TEST(TitleLoad, ImageWithTheShimHeapSetsItUp) {
  TitleHost host;
  host.Attach();
  host.Set("runtime", "heap_size_mb", "4");
  ppc::PPCImage image = ToolImage();
  image.shim_heap = true;
  TitleRuntime runtime(image);
  ASSERT_TRUE(runtime.Load());
  EXPECT_EQ(runtime.GetState().GetShimHeap().GetSegmentCount(), 1u);
  // 4 MiB is 4 * 1024 * 1024 = 0x400000 bytes.
  EXPECT_EQ(runtime.GetState().GetShimHeap().GetFirstSegmentSize(), 0x400000u);
  // Raises the counter so that the return to 0 after Unload can be seen.
  runtime.GetState().GetFiberCounter().fetch_add(3);
  runtime.Unload();
  EXPECT_EQ(runtime.GetState().GetShimHeap().GetSegmentCount(), 0u);
  EXPECT_EQ(runtime.GetState().GetFiberCounter().load(), 0u);
  host.Detach();
}

TEST(TitleLoad, TerminateNotificationsAreKeptOnceEach) {
  TitleHost host;
  host.Attach();
  TitleRuntime runtime(ToolImage());
  ASSERT_TRUE(runtime.Load());
  kernel::TitleState& state = runtime.GetState();
  state.RegisterTitleTerminateNotification(0x1000);
  state.RegisterTitleTerminateNotification(0x2000);
  // Registering an address again is ignored: the list keeps one entry at its first place.
  state.RegisterTitleTerminateNotification(0x1000);
  EXPECT_EQ(state.GetTitleTerminateNotifications(), (std::vector<u32>{0x1000, 0x2000}));
  // Removing an address that was never registered changes nothing.
  state.UnregisterTitleTerminateNotification(0x3000);
  state.UnregisterTitleTerminateNotification(0x1000);
  EXPECT_EQ(state.GetTitleTerminateNotifications(), (std::vector<u32>{0x2000}));
  runtime.Unload();
  // 0x2000 was still registered, so Unload itself clears the list and no notification carries over
  // to the next load.
  EXPECT_TRUE(state.GetTitleTerminateNotifications().empty());
  host.Detach();
}

}  // namespace
}  // namespace kiv::test

namespace kiv::test {
namespace {

// Covers failures that come after the first checks of a load, each in its own block so that one
// runtime is gone before the next is built. The host is shared, so a setting changed in one block
// stays for those below, and the entry setting, which would affect every later load, is changed
// last.
TEST(TitleLoad, LaterFailuresAreReportedAndUndone) {
  TitleHost host;
  host.Attach();
  {
    // A function table outside the image heap cannot be placed.
    ppc::PPCImage image = CodeImage(nullptr);
    // Both starts move together, so the code stays inside the image and only its place in memory
    // is wrong. Without mappings no rejected entry can be the cause.
    image.code_start = 0x40000000;
    image.image_start = 0x40000000;
    TitleRuntime runtime(image);
    ExpectError(runtime.Load(), "runtime load failed, the function table cannot be initialized");
    ExpectNothingLoaded(runtime);
  }
  {
    // A 2 GiB first segment does not fit the 1 GiB heap the shim heap lives in.
    host.Set("runtime", "heap_size_mb", "2048");
    ppc::PPCImage image = ToolImage();
    image.shim_heap = true;
    TitleRuntime runtime(image);
    ExpectError(runtime.Load(), "shim heap initialization failed");
    ExpectNothingLoaded(runtime);
    EXPECT_EQ(runtime.GetState().GetShimHeap().GetSegmentCount(), 0u);
    // With a size that fits, the runtime that just failed loads normally.
    host.Set("runtime", "heap_size_mb", "4");
    ASSERT_TRUE(runtime.Load());
    runtime.Unload();
  }
  {
    // An executable that is no image.
    std::ofstream(host.game / "default.xex") << "not an image";
    host.Set("title", "entry", "default.xex");
    TitleRuntime runtime(ToolImage());
    auto loaded = runtime.Load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().code, 6);
    // Only the start is compared, because the rest of the message gives the details of the refused
    // file.
    EXPECT_TRUE(loaded.error().message.starts_with("Failed to load XEX (game:\\default.xex), cannot load "))
        << loaded.error().message;
    EXPECT_EQ(loaded.error().status, 0u);
    ExpectNothingLoaded(runtime);
  }
  host.Detach();
}

}  // namespace
}  // namespace kiv::test
