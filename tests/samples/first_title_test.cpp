// The first sample title run as a host runs it: loaded from its built game folder with the system
// modules in place, launched, ended by its own return, its result word read from guest memory
// before the unload.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>

#include "base/endian.h"
#include "host/standins/sibling_modules.h"
#include "kernel/memory/guest_memory.h"
#include "kernel/title_runtime.h"
#include "ppc/image.h"
#include "first_title/layout.h"
#include "support/module_host.h"
#include "support/process_tasks.h"

extern "C" const kiv::ppc::PPCImage* KiVTitleImage();

namespace kiv::test {
namespace {

namespace layout = samples::first_title;
using kernel::TitleExitReason;

struct SampleHost : ModuleHost {
  host::StandinSiblings siblings;
  SampleHost() {
    siblings.Offer(host, controls);
    AttachAndControl();
    EXPECT_TRUE(registry.Set("title", "game_root", KIV_FIRST_TITLE_GAME));
    EXPECT_TRUE(registry.Set("title", "entry", "default.xex"));
    EXPECT_TRUE(Module().Start());
  }
  ~SampleHost() {
    Module().Stop();
    Module().Detach();
  }
};

TEST(FirstTitle, RunsToItsEndAndLeavesItsResultWord) {
  SampleHost host;
  kernel::TitleRuntime runtime(*KiVTitleImage());
  auto loaded = runtime.Load();
  ASSERT_TRUE(loaded) << loaded.error().message;

  std::promise<TitleExitReason> exited;
  auto guard = runtime.OnTitleExit([&](TitleExitReason reason) { exited.set_value(reason); });
  auto launched = runtime.Launch();
  ASSERT_TRUE(launched) << launched.error().message;
  auto ended = exited.get_future();
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(ended.get(), TitleExitReason::kMainThreadEnded);

  const auto word = [&](u32 address) {
    u8 bytes[4] = {};
    EXPECT_TRUE(runtime.GetGuestMemory().CopyFrom(address, bytes)) << std::hex << address;
    return LoadBE<u32>(bytes);
  };
  EXPECT_EQ(word(layout::kResult), layout::ResultFor(2, 0x8000));
  // The worker's answer, the exit code main read from its KTHREAD, and main's code.
  EXPECT_EQ(word(layout::kHandOverAnswer), 2 * layout::kWork);
  EXPECT_EQ(word(layout::kWorkerCode), 2 * layout::kWork);
  EXPECT_EQ(word(layout::kMainCode), layout::kMainCodeAgreed);
  // The loader bound every function import's slot to its call thunk.
  for (unsigned i = 0; i < layout::kHandOverImportCount; ++i) {
    const auto import = static_cast<layout::HandOverImport>(i);
    EXPECT_EQ(word(layout::SlotOf(import)), layout::ThunkOf(import)) << "ordinal " << layout::kHandOverOrdinals[i];
  }
  guard.Reset();
  runtime.Unload();
  EXPECT_FALSE(runtime.IsLoaded());
}

TEST(FirstTitle, ASecondLaunchIsRefusedWhileTheFirstRuns) {
  SampleHost host;
  kernel::TitleRuntime runtime(*KiVTitleImage());
  ASSERT_TRUE(runtime.Load());
  std::promise<TitleExitReason> exited;
  auto guard = runtime.OnTitleExit([&](TitleExitReason reason) { exited.set_value(reason); });
  ASSERT_TRUE(runtime.Launch());
  EXPECT_TRUE(runtime.IsRunning());
  auto again = runtime.Launch();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "the title is not loaded or is running");
  exited.get_future().wait();
  // The UI started with the title's id, and the settings control entered the title scope.
  EXPECT_EQ(host.siblings.ui.Record().Calls().front(), "Start 00000000 1280x720");
  EXPECT_EQ(std::ranges::count(host.registry.Calls(), std::string("begin 3")), 1);
  guard.Reset();
  runtime.Unload();
  EXPECT_EQ(host.siblings.ui.Record().Calls().back(), "Stop");
  EXPECT_EQ(std::ranges::count(host.registry.Calls(), std::string("end 3")), 1);
}

TEST(FirstTitle, ATitleMonitorThatCannotStartUnloadsTheTitle) {
  SampleHost host;
  kernel::TitleRuntime runtime(*KiVTitleImage());
  ASSERT_TRUE(runtime.Load());
  bool called = false;
  auto guard = runtime.OnTitleExit([&](TitleExitReason) { called = true; });
  kernel::detail::FailTitleMonitorStartsForTesting(true);
  auto launched = runtime.Launch();
  kernel::detail::FailTitleMonitorStartsForTesting(false);
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().code, 6);
  EXPECT_EQ(launched.error().message, "the Title Monitor could not be started, " +
                                          std::make_error_code(std::errc::resource_unavailable_try_again).message());
  EXPECT_EQ(launched.error().status, 0u);
  EXPECT_FALSE(runtime.IsLoaded());
  EXPECT_FALSE(runtime.IsRunning());
  EXPECT_FALSE(called);
  // Nothing is left: the title loads and runs again.
  std::promise<TitleExitReason> exited;
  ASSERT_TRUE(runtime.Load());
  auto second = runtime.OnTitleExit([&](TitleExitReason reason) { exited.set_value(reason); });
  ASSERT_TRUE(runtime.Launch());
  EXPECT_EQ(exited.get_future().get(), TitleExitReason::kMainThreadEnded);
  second.Reset();
  runtime.Unload();
}

// Fifty runs in one process leave no thread behind (and, under LeakSanitizer, no allocation).
TEST(FirstTitle, FiftyRunsLeaveTheProcessAsTheFirstLeftIt) {
  SampleHost host;
  kernel::TitleRuntime runtime(*KiVTitleImage());
  const auto run = [&] {
    ASSERT_TRUE(runtime.Load());
    std::promise<TitleExitReason> exited;
    auto guard = runtime.OnTitleExit([&](TitleExitReason reason) { exited.set_value(reason); });
    ASSERT_TRUE(runtime.Launch());
    exited.get_future().wait();
    guard.Reset();
    runtime.Unload();
  };
  run();  // the warm-up starts the process's lasting threads
  const std::size_t tasks = QuietTaskCount();
  for (int cycle = 0; cycle < 50; ++cycle) {
    SCOPED_TRACE(cycle);
    run();
  }
  EXPECT_EQ(SettledTaskCount(tasks), tasks);
}

}  // namespace
}  // namespace kiv::test
