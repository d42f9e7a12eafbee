// The module exports called through their `__imp__` entries on guest threads of a loaded title: an
// executable and a pair of DLLs built as XEX files in the game folder, each DLL's DllMain a host
// function that records its calls.
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/capture_sink.h"
#include "base/endian.h"
#include "base/thread_stop.h"
#include "guest_modules/module_registry_fixture.h"
#include "host/standins/xex_builder.h"
#include "kernel/memory/guest_memory.h"
#include "kernel/modules/export_symbols.h"
#include "kernel/modules/function_dispatcher.h"
#include "kernel/modules/module_object.h"
#include "kernel/modules/module_registry.h"
#include "kernel/objects/kernel_thread.h"
#include "kernel/objects/object_table.h"
#include "kernel/objects/thread_registry.h"
#include "kernel/title_runtime.h"
#include "support/call_export.h"
#include "support/title_executable.h"
#include "title_runtime/title_host.h"

// Drives the module exports from inside a running guest title and checks status, out words, load
// counts and DllMain order. A test calls Load to write the game files and start a runtime, then
// passes a lambda to Run, which keeps it in g_body and starts guest threads at kCode. RunBody is
// mapped there, wraps the calling thread in a CallExport and runs the lambda. The host functions
// standing in for guest code append to global lists, which the test compares with the expected
// sequence. Load has to come before Run, because runtime_ is empty until then.
KIV_DECLARE_IMP(XexCheckExecutablePrivilege);
KIV_DECLARE_IMP(XexGetModuleHandle);
KIV_DECLARE_IMP(XexGetModuleSection);
KIV_DECLARE_IMP(XexLoadImage);
KIV_DECLARE_IMP(XexUnloadImage);
KIV_DECLARE_IMP(XexUnloadImageAndExitThread);
KIV_DECLARE_IMP(XexGetProcedureAddress);
KIV_DECLARE_IMP(XexLoadImageHeaders);
KIV_DECLARE_IMP(ExRegisterTitleTerminateNotification);

namespace kiv::test {
namespace {

constexpr u32 kCode = kTitleEntry;  // the test thread's start routine
// A second guest address that mappings_ ties to a host function, so that a guest record can name
// Notification as its handler.
constexpr u32 kNotification = kCode + 0x40;
// The two images lie 0x100000 apart and Load registers 0x30000 bytes for each, so liba ends at
// 0x82130000, well below libb.
constexpr u32 kLibA = 0x82100000;
constexpr u32 kLibB = 0x82200000;
// Passed as a module handle, this must be answered with kStatusInvalidHandle and not followed as a
// pointer.
constexpr u32 kUnmapped = 0x00F00000;
constexpr u32 kSystemFlagsKey = 0x00030000;

constexpr u32 kStatusUnsuccessful = 0xC0000001;
constexpr u32 kStatusInvalidHandle = 0xC0000008;
constexpr u32 kStatusNotFound = 0xC0000225;
constexpr u32 kStatusEntryPointNotFound = 0xC0000263;
// Written to the out words before a call, so that a stored 0 can be told apart from no store at
// all.
constexpr u32 kUntouched = 0xA5A5A5A5;

// Global because a mapped guest function is a bare function pointer and cannot carry a capture.
// The threads of one Run share it, so a body run with a count above 1 must bear being called
// concurrently.
std::function<void(CallExport&)> g_body;

// One DllMain entry: the image base says which DLL ran, and the reason follows the Windows values,
// 1 for process attach and 0 for process detach.
struct DllMainCall {
  u32 base;
  u32 reason;
  bool operator==(const DllMainCall&) const = default;
};
// Guards the appends to both lists, since the recorders run on guest threads.
std::mutex g_calls_mutex;
std::vector<DllMainCall> g_dll_main_calls;
std::vector<u32> g_notified;

// Must run on a guest thread, because it dereferences the calling KernelThread. The exports the
// body calls then act for that same thread.
void RunBody(ppc::PPCContext& ctx, u8*) {
  CallExport call(*kernel::KernelThread::GetCallingThread());
  g_body(call);
  // r3 is the return register in the PowerPC calling convention.
  ctx.r3 = 0;
}

// The base is a template argument because the dispatcher passes no user data: each DLL needs a
// function pointer of its own to be told apart in the list.
template <u32 kBase>
void DllMain(ppc::PPCContext& ctx, u8*) {
  std::lock_guard lock(g_calls_mutex);
  // r4 holds the second argument, which for a DllMain is the reason.
  g_dll_main_calls.push_back({kBase, static_cast<u32>(ctx.r4)});
  // Nonzero is how a DllMain reports that its attach succeeded.
  ctx.r3 = 1;
}

// Records the first argument, which the termination test expects to be the address of the
// registered record. The list therefore shows which records ran and in what order.
void Notification(ppc::PPCContext& ctx, u8*) {
  std::lock_guard lock(g_calls_mutex);
  g_notified.push_back(static_cast<u32>(ctx.r3));
}

// Guest text in the caller's scratch block; its address.
u32 Text(CallExport& call, u32 offset, std::string_view text) {
  const u32 address = call.base() + offset;
  std::memcpy(call.Host(address), text.data(), text.size());
  // A string_view promises no terminator, so the zero is written separately. "liba.xex" thus takes
  // 9 bytes, and two texts needed at the same time must have offsets that far apart.
  call.Host(address)[text.size()] = 0;
  return address;
}

class XexExportsTest : public ::testing::Test {
 protected:
  // The lists are globals and outlive a test, so they are emptied here or one test would see the
  // calls of another.
  void SetUp() override {
    host_.Attach();
    g_dll_main_calls.clear();
    g_notified.clear();
  }
  void TearDown() override {
    // runtime_ is empty when the test never loaded a title or has already reset it. The title is
    // unloaded before its runtime is destroyed, and the host is detached last, in the reverse
    // order of the setup.
    if (runtime_) runtime_->Unload();
    runtime_.reset();
    host_.Detach();
    // The last body may hold references to locals of a test that has returned.
    g_body = nullptr;
  }

  // Loads the title: the executable (with the system-flags header when given) and the DLL files
  // liba.xex (importing libb, with one resource) and libb.xex (two exports).
  void Load(std::optional<u32> system_flags = std::nullopt) {
    host::XexBuilder executable = TitleExecutable();
    // Without a value the header is left out entirely, which is a different title from one whose
    // flags are 0. The privilege test uses both kinds.
    if (system_flags) executable.extra_headers.push_back({kSystemFlagsKey, *system_flags, {}});
    WriteGameFile(host_.game / "default.xex", executable.Build());
    // This import makes a load of liba bring in libb as well, which the DllMain order test depends
    // on.
    host::XexBuilder liba = DllImage(kLibA, 1, {ImportOf("libb.xex", kLibA + 0x20100, 2)});
    // ModuleSections expects exactly this address, 0x82120000, and this size back.
    liba.resources.push_back({"rsrc1", kLibA + 0x20000, 0x80});
    WriteGameFile(host_.game / "liba.xex", liba.Build());
    WriteGameFile(host_.game / "libb.xex", DllImage(kLibB, 2).Build());
    host_.Set("title", "entry", "default.xex");

    runtime_.emplace(TitleImage(mappings_));
    auto loaded = runtime_->Load();
    ASSERT_TRUE(loaded) << loaded.error().message;
    // Each DLL's code range with its DllMain, as its translated library would register them.
    kernel::FunctionDispatcher& functions = *State().GetFunctionDispatcher();
    // The code range is the 0x8000 bytes from image offset 0x10000, so 0x82110000 up to 0x82118000
    // for liba. Caller lookups by link register depend on these ranges even while the DLL is not
    // loaded.
    ASSERT_TRUE(functions.InitializeFunctionTable(kLibA + 0x10000, 0x8000, kLibA, 0x30000, false));
    ASSERT_TRUE(functions.InitializeFunctionTable(kLibB + 0x10000, 0x8000, kLibB, 0x30000, false));
    // Each DllMain sits at the first address of its code range, so the range is registered before
    // the function is set in it.
    ASSERT_TRUE(functions.SetFunction(kLibA + 0x10000, &DllMain<kLibA>));
    ASSERT_TRUE(functions.SetFunction(kLibB + 0x10000, &DllMain<kLibB>));
  }

  kernel::TitleState& State() { return runtime_->GetState(); }
  kernel::ModuleRegistry& Registry() { return *State().GetModuleRegistry(); }
  u8* membase() { return runtime_->GetMembase().get(); }
  // The handle is the guest address of the loader entry, and the count in it is a big-endian
  // 16-bit word. Ask only while the module is loaded, as the entry belongs to it.
  u16 LoadCount(u32 module_handle) {
    return LoadBE<u16>(membase() + module_handle + kernel::ModuleObject::kEntryLoadCountOffset);
  }
  // The loader entry (the guest's module handle) of a registry handle.
  u32 EntryOf(std::optional<u32> handle) {
    // 0 stands for no module, both for an empty handle and for one the object table does not know.
    if (!handle) return 0;
    kernel::ObjectPin pin = State().GetObjectTable()->LookupByHandle(*handle);
    return pin ? pin->As<kernel::ModuleObject>()->GetLoaderEntry() : 0;
  }

  // Starts `count` guest threads running `body` at once and waits for them to end.
  void Run(std::function<void(CallExport&)> body, int count = 1) {
    // Replaces the body of an earlier Run, which is fine because each Run waits for its threads
    // before it returns.
    g_body = std::move(body);
    std::vector<u32> handles;
    for (int i = 0; i < count; ++i) {
      // kCode is the start address, and mappings_ leads it to RunBody.
      auto thread = std::make_unique<kernel::KernelThread>(*runtime_, 0x20000, 0, kCode, 0, 0, true, false, 0);
      auto handle = State().GetThreadRegistry()->StartThread(std::move(thread));
      ASSERT_TRUE(handle) << handle.error().message;
      handles.push_back(*handle);
    }
    // Waiting begins after all the threads have been started, so with a count of 2 the bodies can
    // overlap. It also lets bodies capture the test's locals by reference.
    for (u32 handle : handles) {
      EXPECT_EQ(State().GetThreadRegistry()->WaitForObject(handle, 0, 0, 0, nullptr), 0u);
      EXPECT_TRUE(State().GetObjectTable()->CloseHandle(handle));
    }
  }

  TitleHost host_;
  // The zero entry ends the table. Being declared before runtime_, the table is destroyed after
  // it.
  const ppc::PPCFunctionMapping mappings_[3] = {{kCode, &RunBody}, {kNotification, &Notification}, {0, nullptr}};
  // Optional because a title exists only from Load on, and because the privilege test builds
  // several in turn.
  std::optional<kernel::TitleRuntime> runtime_;
};

// The count goes 1, 2, 1 and then the module is gone. DllMain may run only at the first load and
// the last unload; the steps between them move the count alone.
TEST_F(XexExportsTest, LoadTwiceUnloadTwiceRunsDllMainOnceEachWay) {
  Load();
  u32 handle = 0;
  Run([&](CallExport& call) {
    const u32 name = Text(call, 0, "liba.xex");
    const u32 out = call.base() + 0x100;
    ASSERT_EQ(call(&KIV_IMP(XexLoadImage), {name, 0, 0, out}), 0u);
    handle = call.Load<u32>(out);
    // The guest gets the address of the loader entry, not the object table handle that the
    // registry works with.
    ASSERT_EQ(handle, EntryOf(Registry().FindLoadedModule("liba.xex")));
    // The dependency attached first.
    EXPECT_EQ(g_dll_main_calls, (std::vector<DllMainCall>{{kLibB, 1}, {kLibA, 1}}));
    EXPECT_EQ(LoadCount(handle), 1u);

    // Cleared so that the second load has to store the handle again for the next check to pass.
    call.Store<u32>(out, 0);
    ASSERT_EQ(call(&KIV_IMP(XexLoadImage), {name, 0, 0, out}), 0u);
    EXPECT_EQ(call.Load<u32>(out), handle);
    EXPECT_EQ(LoadCount(handle), 2u);
    EXPECT_EQ(g_dll_main_calls.size(), 2u);

    EXPECT_EQ(call(&KIV_IMP(XexUnloadImage), {handle}), 0u);
    EXPECT_EQ(LoadCount(handle), 1u);
    EXPECT_EQ(g_dll_main_calls.size(), 2u);
    EXPECT_EQ(call(&KIV_IMP(XexUnloadImage), {handle}), 0u);
    // Detach runs in the reverse order of attach: liba goes first, and its reference was the last
    // one on libb, which then goes too.
    EXPECT_EQ(g_dll_main_calls, (std::vector<DllMainCall>{{kLibB, 1}, {kLibA, 1}, {kLibA, 0}, {kLibB, 0}}));

    // Gone: its name matches no module any more.
    call.Store<u32>(out, kUntouched);
    // The failure value here is a plain 1168, not one of the 0xC0000000 statuses, and the out word
    // is set to 0.
    EXPECT_EQ(call(&KIV_IMP(XexGetModuleHandle), {name, out}), 1168u);
    EXPECT_EQ(call.Load<u32>(out), 0u);
  });
  // The handle is set inside the body, so this also shows that the body got past its first load.
  EXPECT_NE(handle, 0u);
  EXPECT_FALSE(Registry().FindLoadedModule("liba.xex"));
  EXPECT_FALSE(Registry().FindLoadedModule("libb.xex"));
}

TEST_F(XexExportsTest, ALoadThatFailsStoresZeroWithTheLoadsStatus) {
  Load();
  Run([&](CallExport& call) {
    const u32 out = call.base() + 0x100;
    const struct {
      const char* label;
      u32 name;
      u32 status;
    } cases[] = {
        {"no such file", Text(call, 0, "missing.xex"), 0xC0000034},
        {"an unreadable name", 0x00001000, kStatusUnsuccessful},
        {"no name", 0, kStatusUnsuccessful},
    };
    // The pattern goes in first, so reading 0 afterwards proves that the failed load stored it.
    for (const auto& c : cases) {
      call.Store<u32>(out, kUntouched);
      EXPECT_EQ(call(&KIV_IMP(XexLoadImage), {c.name, 0, 0, out}), c.status) << c.label;
      EXPECT_EQ(call.Load<u32>(out), 0u) << c.label;
    }
    // An out address of 0 is left alone.
    EXPECT_EQ(call(&KIV_IMP(XexLoadImage), {Text(call, 0, "libb.xex"), 0, 0, 0}), 0u);
  });
  // The load without an out address still took its reference, and the end of the thread that made
  // it did not drop it.
  EXPECT_EQ(LoadCount(EntryOf(Registry().FindLoadedModule("libb.xex"))), 1u);
}

TEST_F(XexExportsTest, ModuleHandlesByName) {
  Load();
  Run([&](CallExport& call) {
    const u32 out = call.base() + 0x100;
    // The expected handles come from the registry, so the export is checked against a second
    // source.
    const u32 executable = EntryOf(Registry().GetExecutableModule());
    const u32 kernel = EntryOf(Registry().FindUserModule("xboxkrnl.exe"));
    ASSERT_NE(executable, 0u);
    ASSERT_NE(kernel, 0u);
    // The whole table is built before the first call, so its two texts need separate offsets.
    // "xboxkrnl.exe" fills bytes 0 to 0x0C and the other name starts at 0x20.
    const struct {
      const char* label;
      u32 name;
      u32 status;
      u32 handle;
    } cases[] = {
        {"name 0: the executable", 0, 0, executable},
        {"a system module", Text(call, 0, "xboxkrnl.exe"), 0, kernel},
        {"no module of the name", Text(call, 0x20, "nothing.xex"), 1168, 0},
        {"an unreadable name", 0x00001000, 1168, 0},
    };
    for (const auto& c : cases) {
      call.Store<u32>(out, kUntouched);
      EXPECT_EQ(call(&KIV_IMP(XexGetModuleHandle), {c.name, out}), c.status) << c.label;
      EXPECT_EQ(call.Load<u32>(out), c.handle) << c.label;
    }
    // Name 0 with an out address of 0 still succeeds; there is just nowhere to store the handle.
    EXPECT_EQ(call(&KIV_IMP(XexGetModuleHandle), {0, 0}), 0u);
  });
}

TEST_F(XexExportsTest, ModuleSections) {
  Load();
  Run([&](CallExport& call) {
    const u32 address_out = call.base() + 0x100, size_out = call.base() + 0x104;
    const u32 out = call.base() + 0x108;
    ASSERT_EQ(call(&KIV_IMP(XexLoadImage), {Text(call, 0, "liba.xex"), 0, 0, out}), 0u);
    const u32 liba = call.Load<u32>(out);
    ASSERT_EQ(call(&KIV_IMP(XexGetModuleHandle), {Text(call, 0, "xboxkrnl.exe"), out}), 0u);
    const u32 kernel = call.Load<u32>(out);
    // A guest record whose handle word names a thread, not a module.
    const u32 not_a_module = call.base() + 0x200;
    // Only the handle word is filled in. The memory is readable and the handle is real, so the
    // refusal has to come from the type of the object it names.
    call.Store<u32>(not_a_module + kernel::ModuleObject::kEntryHandleOffset, call.kernel_thread()->GetHandle());

    const u32 section = Text(call, 0x40, "rsrc1");
    // Three kinds of failure are kept apart: a bad handle, a kernel module, and a good module
    // without the section. For the handle 0xFFFFFFF0, a field at offset 0x10 would already lie at
    // 2^32, past the guest address space.
    const struct {
      const char* label;
      u32 handle;
      u32 name;
      u32 status;
      u32 address;
      u32 size;
    } cases[] = {
        {"found", liba, section, 0, kLibA + 0x20000, 0x80},
        {"missing", liba, Text(call, 0x60, "rsrc2"), kStatusNotFound, kUntouched, kUntouched},
        {"an unreadable name", liba, 0x00001000, kStatusNotFound, kUntouched, kUntouched},
        {"a kernel module", kernel, section, kStatusUnsuccessful, kUntouched, kUntouched},
        {"handle 0", 0, section, kStatusInvalidHandle, kUntouched, kUntouched},
        {"an unmapped handle", kUnmapped, section, kStatusInvalidHandle, kUntouched, kUntouched},
        {"a handle past the top", 0xFFFFFFF0, section, kStatusInvalidHandle, kUntouched, kUntouched},
        {"an entry naming a thread", not_a_module, section, kStatusInvalidHandle, kUntouched, kUntouched},
    };
    // A failure must leave both out words alone, unlike XexLoadImage, which stores 0.
    for (const auto& c : cases) {
      call.Store<u32>(address_out, kUntouched);
      call.Store<u32>(size_out, kUntouched);
      EXPECT_EQ(call(&KIV_IMP(XexGetModuleSection), {c.handle, c.name, address_out, size_out}), c.status) << c.label;
      EXPECT_EQ(call.Load<u32>(address_out), c.address) << c.label;
      EXPECT_EQ(call.Load<u32>(size_out), c.size) << c.label;
    }
    // Unwritable out addresses are left alone.
    EXPECT_EQ(call(&KIV_IMP(XexGetModuleSection), {liba, section, 0, 0x00001000}), 0u);
  });
}

// Privilege p asks for bit p mod 32. With flags 0x80000001, 31 finds the top bit, 32 wraps to bit
// 0 and gives 1, and 33 wraps to bit 1 and gives 0. A title without the header answers 0
// throughout.
TEST_F(XexExportsTest, PrivilegesAreBitsOfTheSystemFlagsModulo32) {
  const struct {
    std::optional<u32> flags;
    std::vector<std::pair<u32, u32>> answers;  // privilege, result
  } titles[] = {
      {0x80000001, {{0, 1}, {1, 0}, {31, 1}, {32, 1}, {33, 0}}},
      {0x00000002, {{0, 0}, {1, 1}, {31, 0}, {32, 0}, {33, 1}}},
      {std::nullopt, {{0, 0}, {1, 0}, {31, 0}, {32, 0}, {33, 0}}},
  };
  for (const auto& title : titles) {
    // The flags are part of the executable's header, so each set needs a newly written file and a
    // new runtime.
    Load(title.flags);
    Run([&](CallExport& call) {
      for (const auto& [privilege, result] : title.answers) {
        EXPECT_EQ(call(&KIV_IMP(XexCheckExecutablePrivilege), {privilege}), result)
            << "flags " << title.flags.value_or(0xFFFFFFFF) << " privilege " << privilege;
      }
    });
    // The next Load emplaces over runtime_, which would destroy a title that had not been
    // unloaded.
    runtime_->Unload();
    runtime_.reset();
  }
}

TEST_F(XexExportsTest, ProcedureAddressesByOrdinalAndName) {
  Load();
  // Has to exist before the calls, as the messages are searched for in it while the body runs.
  log::CaptureSink sink;
  Run([&](CallExport& call) {
    const u32 out = call.base() + 0x100;
    ASSERT_EQ(call(&KIV_IMP(XexLoadImage), {Text(call, 0, "libb.xex"), 0, 0, out}), 0u);
    const u32 libb = call.Load<u32>(out);
    // A selector up to 0xFFFF is an ordinal; from 0x10000 on it is the address of a name. The
    // messages give the module without its extension, "libb" for libb.xex. A missing export stores
    // 0, while a bad handle leaves the out word as it was.
    const struct {
      const char* label;
      u32 handle;
      u32 selector;
      u32 status;
      u32 address;
      const char* message;
    } cases[] = {
        {"ordinal 1", libb, 1, 0, kLibB + 0x10040, nullptr},
        {"ordinal 2", libb, 2, 0, kLibB + 0x10050, nullptr},
        {"a missing ordinal", libb, 3, kStatusEntryPointNotFound, 0,
         "ERROR: XexGetProcedureAddress ordinal 3 (0x3) in 'libb' not found!"},
        {"0xFFFF is an ordinal", libb, 0xFFFF, kStatusEntryPointNotFound, 0,
         "ERROR: XexGetProcedureAddress ordinal 65535 (0xFFFF) in 'libb' not found!"},
        {"0x10000 is a name address", libb, 0x10000, kStatusEntryPointNotFound, 0,
         "ERROR: XexGetProcedureAddress export '' in 'libb' not found!"},
        {"a missing name", libb, Text(call, 0x20, "Missing"), kStatusEntryPointNotFound, 0,
         "ERROR: XexGetProcedureAddress export 'Missing' in 'libb' not found!"},
        {"handle 0: the executable, which exports nothing", 0, 1, kStatusEntryPointNotFound, 0,
         "ERROR: XexGetProcedureAddress ordinal 1 (0x1) in 'default' not found!"},
        {"an unmapped handle", kUnmapped, 1, kStatusInvalidHandle, kUntouched, nullptr},
    };
    for (const auto& c : cases) {
      call.Store<u32>(out, kUntouched);
      EXPECT_EQ(call(&KIV_IMP(XexGetProcedureAddress), {c.handle, c.selector, out}), c.status) << c.label;
      EXPECT_EQ(call.Load<u32>(out), c.address) << c.label;
      // The sink keeps the output of all the cases, so this works because no two cases expect the
      // same text.
      if (c.message) {
        EXPECT_TRUE(sink.Contains(c.message)) << c.label;
      }
    }
  });
}

TEST_F(XexExportsTest, KernelProceduresAreVariablesOrThunksInTheCallersModule) {
  Load();
  Run([&](CallExport& call) {
    const u32 out = call.base() + 0x100;
    ASSERT_EQ(call(&KIV_IMP(XexGetModuleHandle), {Text(call, 0, "xboxkrnl.exe"), out}), 0u);
    const u32 kernel = call.Load<u32>(out);
    kernel::ObjectPin pin = State().GetObjectTable()->LookupByHandle(*Registry().FindUserModule("xboxkrnl.exe"));
    // Ordinal 403 is a variable, so the export must answer with its own address and not with a
    // thunk.
    const u32 variable = pin->As<kernel::ModuleObject>()->GetVariableAddress(403);  // XexExecutableModuleHandle
    ASSERT_NE(variable, 0u);
    EXPECT_EQ(call(&KIV_IMP(XexGetProcedureAddress), {kernel, 403, out}), 0u);
    EXPECT_EQ(call.Load<u32>(out), variable);

    // A function: a thunk in the module the caller's link register lies in, one per module.
    kernel::FunctionDispatcher& functions = *State().GetFunctionDispatcher();
    // Setting the link register makes the call appear to come from any chosen code address, with
    // no guest code needed there.
    const auto thunk_for = [&](u32 lr) {
      call.context().lr = lr;
      EXPECT_EQ(call(&KIV_IMP(XexGetProcedureAddress), {kernel, 404, out}), 0u);
      return call.Load<u32>(out);
    };
    const u32 from_executable = thunk_for(kCode + 0x10);
    // liba is not loaded in this test; the code range that Load registered is enough to make it
    // the caller's module.
    const u32 from_liba = thunk_for(kLibA + 0x10010);
    EXPECT_NE(from_executable, 0u);
    EXPECT_NE(from_liba, 0u);
    EXPECT_NE(from_executable, from_liba);
    // Each thunk must lie within the module that asked for it.
    EXPECT_EQ(functions.FindCallerModuleBase(from_executable), functions.FindCallerModuleBase(kCode));
    EXPECT_EQ(functions.FindCallerModuleBase(from_liba), functions.FindCallerModuleBase(kLibA + 0x10000));
    // The thunk is guest code space that dispatches to the host function of ordinal 404.
    EXPECT_EQ(functions.GetFunction(from_liba), &KIV_IMP(XexCheckExecutablePrivilege));
    // Another call site in the same module gets the same thunk, so thunks are kept per module and
    // not per caller address.
    EXPECT_EQ(thunk_for(kCode + 0x20), from_executable);
  });
}

TEST_F(XexExportsTest, UnloadingBadHandlesAndKernelModules) {
  Load();
  Run([&](CallExport& call) {
    const u32 out = call.base() + 0x100;
    ASSERT_EQ(call(&KIV_IMP(XexGetModuleHandle), {Text(call, 0, "xboxkrnl.exe"), out}), 0u);
    const u32 kernel = call.Load<u32>(out);
    const u16 kernel_count = LoadCount(kernel);
    // Unloading a kernel module reports success but changes nothing, so a title cannot bring its
    // count down.
    EXPECT_EQ(call(&KIV_IMP(XexUnloadImage), {kernel}), 0u);
    EXPECT_EQ(LoadCount(kernel), kernel_count);
    // 0 is refused here, although XexGetProcedureAddress takes it for the executable.
    EXPECT_EQ(call(&KIV_IMP(XexUnloadImage), {0}), kStatusInvalidHandle);
    EXPECT_EQ(call(&KIV_IMP(XexUnloadImage), {kUnmapped}), kStatusInvalidHandle);
  });
  EXPECT_TRUE(Registry().FindUserModule("xboxkrnl.exe"));
}

TEST_F(XexExportsTest, UnloadAndExitEndsTheThreadWithItsCode) {
  Load();
  std::optional<u32> exit_code;
  u32 handle = 0;
  Run([&](CallExport& call) {
    const u32 out = call.base() + 0x100;
    ASSERT_EQ(call(&KIV_IMP(XexLoadImage), {Text(call, 0, "libb.xex"), 0, 0, out}), 0u);
    handle = call.Load<u32>(out);
    // The export does not return: it ends the thread by throwing ThreadStop. The catch only reads
    // the exit code on the way past.
    try {
      call(&KIV_IMP(XexUnloadImageAndExitThread), {handle, 7});
    } catch (const ThreadStop& stop) {
      exit_code = stop.exit_code;
      // Rethrown so that the stop still reaches the thread's own entry code and ends the thread.
      throw;
    }
    ADD_FAILURE() << "the thread went on";
  });
  // An empty optional never equals 7, so this also fails when no stop was thrown.
  EXPECT_EQ(exit_code, 7u);
  EXPECT_FALSE(Registry().FindLoadedModule("libb.xex"));
  EXPECT_EQ(g_dll_main_calls, (std::vector<DllMainCall>{{kLibB, 1}, {kLibB, 0}}));
}

TEST_F(XexExportsTest, AStopBeforeUnloadAndExitUnloadsNothing) {
  Load();
  bool stopped = false;
  u32 handle = 0;
  Run([&](CallExport& call) {
    const u32 out = call.base() + 0x100;
    ASSERT_EQ(call(&KIV_IMP(XexLoadImage), {Text(call, 0, "libb.xex"), 0, 0, out}), 0u);
    handle = call.Load<u32>(out);
    // The stop is pending before the export is entered, so it has to take effect before the
    // unload, not after it.
    call.RequestStop();
    try {
      call(&KIV_IMP(XexUnloadImageAndExitThread), {handle, 7});
    } catch (const ThreadStop&) {
      stopped = true;
      throw;
    }
  });
  EXPECT_TRUE(stopped);
  // An ASSERT, since the next line reads the loader entry of the module. Count 1 and a single
  // DllMain call show that no part of the unload ran.
  ASSERT_TRUE(Registry().FindLoadedModule("libb.xex"));
  EXPECT_EQ(LoadCount(handle), 1u);
  EXPECT_EQ(g_dll_main_calls.size(), 1u);
}

TEST_F(XexExportsTest, LoadImageHeadersIsRefusedWithItsText) {
  Load();
  log::CaptureSink sink;
  Run([&](CallExport& call) {
    // The C++ literal holds one backslash. The log must show the text the argument points to, not
    // its address.
    EXPECT_EQ(call(&KIV_IMP(XexLoadImageHeaders), {Text(call, 0, "game:\\liba.xex")}), 0xC0000002u);
  });
  EXPECT_TRUE(sink.Contains("unimplemented: XexLoadImageHeaders(game:\\liba.xex)"));
  // The file does exist in the game folder, so its absence here comes from the refusal and not
  // from a failed lookup.
  EXPECT_FALSE(Registry().FindLoadedModule("liba.xex"));
}

TEST_F(XexExportsTest, TerminateRegistrationsRunByPriorityAndARemovedOneNever) {
  Load();
  kernel::StartDPCQueue(*runtime_);
  std::vector<u32> records;
  // Neither ascending nor descending, so running in registration order or its reverse cannot pass
  // for running by priority.
  for (s32 priority : {1, 9, 5}) {
    // Taken from title memory because the records are read at termination, after the registering
    // thread has ended.
    auto record = runtime_->GetGuestMemory().Allocate(8, 8, kernel::GuestProtect::kReadWrite,
                                                      kernel::GuestHeap::kSystem);
    ASSERT_TRUE(record);
    // A record is two big-endian words: the handler's address, then a signed priority.
    StoreBE<u32>(membase() + *record, kNotification);
    StoreBE<s32>(membase() + *record + 4, priority);
    records.push_back(*record);
  }
  Run([&](CallExport& call) {
    for (u32 record : records) {
      // A second argument of 1 registers the record and 0 removes it.
      call(&KIV_IMP(ExRegisterTitleTerminateNotification), {record, 1});
    }
    // r3 stays as the guest passed it.
    EXPECT_EQ(call(&KIV_IMP(ExRegisterTitleTerminateNotification), {records[2], 0}), records[2]);
  });
  EXPECT_EQ(State().GetTitleTerminateNotifications().size(), 2u);
  runtime_->GetTitleExit().TerminateTitle();
  // Higher priority runs first: 9, then 1. The record with priority 5 was removed and must not
  // appear.
  EXPECT_EQ(g_notified, (std::vector<u32>{records[1], records[0]}));
}

// Both threads reference the loaded DLL and drop their reference again, over and over: the count
// goes back to where it was and the DLL stays loaded without a second DllMain.
TEST_F(XexExportsTest, ConcurrentLoadsAndUnloadsOfALoadedDllLeaveItsCount) {
  Load();
  u32 handle = 0;
  // This first load leaves one reference in place. The pairs below then move the count between 1
  // and 3 and never to 0, so no detach can happen.
  Run([&](CallExport& call) {
    const u32 out = call.base() + 0x100;
    ASSERT_EQ(call(&KIV_IMP(XexLoadImage), {Text(call, 0, "libb.xex"), 0, 0, out}), 0u);
    handle = call.Load<u32>(out);
  });
  ASSERT_NE(handle, 0u);
  std::atomic<int> failures{0};
  Run(
      [&](CallExport& call) {
        const u32 name = Text(call, 0, "libb.xex");
        const u32 out = call.base() + 0x100;
        for (int i = 0; i < 1000; ++i) {
          // The handle is compared only if the load succeeded. Both threads add to the counter,
          // hence the atomic.
          if (call(&KIV_IMP(XexLoadImage), {name, 0, 0, out}) != 0 || call.Load<u32>(out) != handle) ++failures;
          if (call(&KIV_IMP(XexUnloadImage), {handle}) != 0) ++failures;
        }
      },
      2);
  EXPECT_EQ(failures.load(), 0);
  // A lost update in either direction would leave a count other than 1, or would have unloaded the
  // DLL on the way.
  EXPECT_EQ(LoadCount(handle), 1u);
  EXPECT_EQ(g_dll_main_calls.size(), 1u);
  EXPECT_TRUE(Registry().FindLoadedModule("libb.xex"));
}

}  // namespace
}  // namespace kiv::test
