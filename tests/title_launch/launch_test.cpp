// Launching a loaded title against the stand-in siblings: every refusal and failure with its
// message and what it leaves behind, the attachments in their order, the language, the audio
// fallbacks, the graphics register window and the exit latch.
#include <gtest/gtest.h>

#include <algorithm>

#include "apu/audio_client_bridge.h"
#include "base/capture_sink.h"
#include "kernel/title_context.h"
#include "launch_host.h"
#include "ppc/mmio.h"

namespace kiv::test {
namespace {

using kernel::TitleExitReason;
using kernel::TitleRuntime;

// The defaults, status 0 and code 6, fit the kernel's own refusals, so most callers pass just the
// message. ASSERT_FALSE leaves this helper before error() is read from a result that holds a
// value; the calling test still goes on.
void ExpectError(const std::expected<void, Error>& result, std::string_view message, u32 status = 0, u8 code = 6) {
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, code);
  EXPECT_EQ(result.error().message, message);
  EXPECT_EQ(result.error().status, status);
}

// After a failed launch nothing of the title is left, and it loads again.
void ExpectUnloadedAndReloadable(TitleRuntime& runtime) {
  EXPECT_FALSE(runtime.IsLoaded());
  EXPECT_FALSE(runtime.IsRunning());
  EXPECT_EQ(runtime.GetState().GetAddressSpace(), nullptr);
  EXPECT_EQ(runtime.GetState().GetTitleContext(), nullptr);
  // The process-wide pointer and the UI pump are checked too, since both are reached without the
  // runtime object and could outlast its unload.
  EXPECT_EQ(kernel::GetProcessRuntime(), nullptr);
  EXPECT_FALSE(kernel::PumpHostUI(0));
  auto again = runtime.Load();
  EXPECT_TRUE(again) << again.error().message;
  // Unloads again, so that the runtime leaves the helper in the state it came in.
  runtime.Unload();
}

TEST(TitleLaunch, ARuntimeThatIsNotLoadedIsRefused) {
  LaunchHost host;
  host.AttachAndControl();
  // Declared after the host in these tests, so the runtime is destroyed first, before the host's
  // destructor deletes the game folder and detaches the module.
  TitleRuntime runtime(ToolImage());
  ExpectError(runtime.Launch(), "the title is not loaded or is running");
}

TEST(TitleLaunch, MissingControlsAreRefusedBeforeAnythingAttaches) {
  struct Case {
    const char* missing;
    const char* message;
  } cases[] = {
      {"controls", "the kernel was given no controls"},
      {"kiv::ui::IUISystem", "the app serves no UI system"},
      {"kiv::ui::IUIControl", "the app serves no UI system"},
      {"kiv::ISettingsRegistryControl", "the app serves no settings control"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.missing);
    LaunchHost host;
    TitleRuntime runtime(ToolImage());
    host.AttachAndLoad(runtime);
    // The control is taken away after a successful load, so the error can come from nothing but
    // Launch. The two UI interfaces share one message, as the launch needs both.
    if (std::string_view(c.missing) == "controls") {
      host.Control().SetControls(nullptr);
    } else {
      host.controls.Remove(c.missing, std::string_view(c.missing) == "kiv::ui::IUISystem" ? 2 : 1);
    }
    ExpectError(runtime.Launch(), c.message);
    // A refusal leaves the loaded title alone.
    EXPECT_TRUE(runtime.IsLoaded());
    // Xam and graphics are the witnesses that the check comes before the first attachment: neither
    // has been touched.
    EXPECT_FALSE(host.siblings.xam.IsHostAttached());
    EXPECT_TRUE(host.siblings.graphics.Record().Calls().empty());
    runtime.Unload();
  }
}

TEST(TitleLaunch, WithoutAnExecutableTheMainThreadCannotBeCreatedAndEverythingIsUndone) {
  LaunchHost host;
  TitleRuntime runtime(ToolImage());
  host.AttachAndLoad(runtime);
  log::CaptureSink sink;
  // The main thread is the last step to fail here, so graphics, UI and xam are already attached
  // and the launch has to undo each of them.
  ExpectError(runtime.Launch(), "the title's main thread could not be created");
  EXPECT_TRUE(sink.Contains("TitleRuntime::PrepareModuleLaunch: No executable module loaded"));
  EXPECT_TRUE(sink.Contains("GPU initialized"));
  EXPECT_TRUE(sink.Contains("Runtime initialized successfully"));
  EXPECT_EQ(host.siblings.ui.Record().Calls(), (std::vector<std::string>{"Start 00000000 1280x720", "Stop"}));
  EXPECT_EQ(host.siblings.graphics.Record().Calls(), (std::vector<std::string>{"Attach 00000000 1280x720", "Detach"}));
  auto xam = host.siblings.xam.Record().Calls();
  auto attach_host = std::ranges::find(xam, "AttachHost ui input");
  ASSERT_NE(attach_host, xam.end());
  // The search starts at the attach entry, so a DetachHost recorded earlier does not count.
  EXPECT_NE(std::find(attach_host, xam.end(), "DetachHost"), xam.end());
  EXPECT_FALSE(host.siblings.ui.IsStarted());
  // The settings control never entered the title scope: the main thread came first.
  EXPECT_EQ(std::ranges::count(host.registry.Calls(), std::string("begin 3")), 0);
  ExpectUnloadedAndReloadable(runtime);
}

TEST(TitleLaunch, AGraphicsAttachFailureTearsTheRuntimeDown) {
  LaunchHost host;
  TitleRuntime runtime(ToolImage());
  host.AttachAndLoad(runtime);
  host.siblings.graphics.FailAttach(Error{6, "no adapter", 0});
  // Each layer puts its own text in front of the injected "no adapter", while code 6 and status 0
  // stay as they were.
  ExpectError(runtime.Launch(), "runtime attach failed, graphics attach failed, no adapter");
  // An attach that failed is not paired with a Detach, and the UI, which starts after graphics, is
  // never reached.
  EXPECT_EQ(host.siblings.graphics.Record().Calls(), (std::vector<std::string>{"Attach 00000000 1280x720"}));
  EXPECT_TRUE(host.siblings.ui.Record().Calls().empty());
  u32 value = 1;
  EXPECT_FALSE(ppc::ReadMMIO(ppc::kMMIOWindowBases[0], &value));
  ExpectUnloadedAndReloadable(runtime);
}

TEST(TitleLaunch, AUIStartFailureReturnsTheUIErrorUnchanged) {
  LaunchHost host;
  TitleRuntime runtime(ToolImage());
  host.AttachAndLoad(runtime);
  // Code 10 and status 0x1234 differ from ExpectError's defaults, so an error wrapped or rebuilt
  // on the way out would show.
  host.siblings.ui.FailStart(Error{10, "no window", 0x1234});
  ExpectError(runtime.Launch(), "no window", 0x1234, 10);
  // The failed start is not stopped.
  EXPECT_EQ(host.siblings.ui.Record().Calls(), (std::vector<std::string>{"Start 00000000 1280x720"}));
  ExpectUnloadedAndReloadable(runtime);
}

TEST(TitleLaunch, TheDisplayModeOfTheUISystemReachesXamGraphicsAndUI) {
  LaunchHost host;
  host.siblings.ui.SetDisplayMode({1920, 1080, 50.0f});
  TitleRuntime runtime(ToolImage());
  host.AttachAndLoad(runtime);
  (void)runtime.Launch();
  EXPECT_EQ(host.siblings.xam.Display().width, 1920u);
  EXPECT_EQ(host.siblings.graphics.Display().height, 1080u);
  EXPECT_EQ(host.siblings.ui.Display().refresh, 50.0f);
}

TEST(TitleLaunch, TheLanguageFollowsTheSettingOrTheHost) {
  struct Case {
    const char* setting;
    bool xam_language;
    u8 expected;
    bool warned;
  } cases[] = {
      {"7", true, 7, false}, {"17", true, 17, false}, {"18", true, 1, true},
      {"0", true, 5, false},  // the host's language, through XAM
      {"0", false, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.setting, c.xam_language));
    LaunchHost host;
    // Set for every row: setting 7 giving 7 rather than 5 shows that a nonzero setting wins over
    // the host's language.
    host.siblings.xam.SetHostLanguage(5);
    // With setting 0 and no language interface the launch falls back to 1 without the warning,
    // which is kept for settings out of range such as 18.
    if (!c.xam_language) host.host.Remove("kiv::xam::IXAMLanguage", 2);
    TitleRuntime runtime(ToolImage());
    host.AttachAndLoad(runtime);
    host.Set("kernel", "user_language", c.setting);
    log::CaptureSink sink;
    (void)runtime.Launch();
    EXPECT_EQ(host.siblings.xam.Language(), c.expected);
    // Compared with the expected flag, so an unwanted warning fails a row just as a missing one
    // does.
    EXPECT_EQ(sink.Contains(fmt::format("kernel.user_language {} is not a title language, using English", c.setting)),
              c.warned);
  }
}

TEST(TitleLaunch, WithoutAnAudioSystemOrWhenTheBridgeFailsTheLaunchGoesOn) {
  {
    LaunchHost host(host::StandinSiblings::Choice{.audio = false});
    TitleRuntime runtime(ToolImage());
    host.AttachAndLoad(runtime);
    log::CaptureSink sink;
    (void)runtime.Launch();
    EXPECT_EQ(sink.Count("no audio system is attached, the title gets no audio clients"), 1u);
    // A recorded UI start shows that the launch went on past the audio step.
    EXPECT_FALSE(host.siblings.ui.Record().Calls().empty());
  }
  {
    LaunchHost host;
    TitleRuntime runtime(ToolImage());
    host.AttachAndLoad(runtime);
    // This switch is static and outlives the host, so it is cleared right after the launch;
    // otherwise later launches in the process would fail to start their bridge too.
    apu::AudioClientBridge::FailStartsForTesting(Error{6, "no decoder", 0});
    // Starts as true, so the check below also fails if the UI start hook never runs.
    bool bridge_during_start = true;
    host.siblings.ui.OnStart([&] { bridge_during_start = runtime.GetState().GetAudioClientBridge() != nullptr; });
    log::CaptureSink sink;
    (void)runtime.Launch();
    apu::AudioClientBridge::FailStartsForTesting(std::nullopt);
    EXPECT_TRUE(sink.Contains("the APU failed to start, audio is disabled, no decoder"));
    EXPECT_FALSE(sink.Contains("no audio system is attached, the title gets no audio clients"));
    EXPECT_FALSE(bridge_during_start);
    // Two calls, the start and the stop of the rollback.
    EXPECT_EQ(host.siblings.ui.Record().Calls().size(), 2u);
  }
}

TEST(TitleLaunch, TheGraphicsRegisterWindowReachesTheControlWhileAttached) {
  LaunchHost host;
  TitleRuntime runtime(ToolImage());
  host.AttachAndLoad(runtime);
  u32 read = 0;
  bool pumped = true;
  // The launch fails later and takes the window away again, so the UI start hook is where the test
  // can see it mapped.
  host.siblings.ui.OnStart([&] {
    // Register 0x1234 sits at byte offset 0x48D0 of the window; guest values are big-endian.
    EXPECT_TRUE(ppc::WriteMMIO(ppc::kMMIOWindowBases[0] + 0x1234 * 4, std::byteswap(0xCAFE0001u)));
    EXPECT_TRUE(ppc::ReadMMIO(ppc::kMMIOWindowBases[0] + 0x1234 * 4, &read));
    pumped = kernel::PumpHostUI(0);
  });
  (void)runtime.Launch();
  // The swap happens once in each direction: the guest writes 0x0100FECA, the control holds
  // 0xCAFE0001, and the read gives 0x0100FECA again.
  EXPECT_EQ(host.siblings.graphics.ReadRegister(0x1234), 0xCAFE0001u);
  EXPECT_EQ(read, std::byteswap(0xCAFE0001u));
  // The stand-in's pump returns at once with nothing pumped.
  EXPECT_FALSE(pumped);
  // Shows that the false came from the UI's own pump and not from a missing UI, for which
  // PumpHostUI returns false as well.
  EXPECT_GT(host.siblings.ui.PumpCount(), 0u);
  EXPECT_FALSE(ppc::ReadMMIO(ppc::kMMIOWindowBases[0] + 0x1234 * 4, &read));
}

TEST(TitleLaunch, WithoutAGraphicsControlThereIsNoRegisterWindow) {
  LaunchHost host(host::StandinSiblings::Choice{.graphics = false});
  TitleRuntime runtime(ToolImage());
  host.AttachAndLoad(runtime);
  // True beforehand, so that a hook that never ran cannot pass for a missing window.
  bool window = true;
  host.siblings.ui.OnStart([&] {
    u32 value;
    window = ppc::ReadMMIO(ppc::kMMIOWindowBases[0], &value);
  });
  log::CaptureSink sink;
  (void)runtime.Launch();
  EXPECT_FALSE(window);
  EXPECT_TRUE(sink.Contains("GPU initialized"));
}

TEST(TitleExit, CallbackGenerations) {
  LaunchHost host;
  TitleRuntime runtime(ToolImage());
  host.AttachAndLoad(runtime);
  std::vector<std::string> calls;
  auto first = runtime.OnTitleExit([&](TitleExitReason) { calls.push_back("first"); });
  auto second = runtime.OnTitleExit([&](TitleExitReason reason) {
    calls.push_back(fmt::format("second {}", static_cast<u32>(reason)));
  });
  // Releasing the older guard leaves the newer callback in place.
  first.Reset();
  // The first latch wins: second gets reason 3, and the two later latches before the unload call
  // nobody.
  runtime.GetState().LatchTitleExit(TitleExitReason::kBugCheck);
  runtime.GetState().LatchTitleExit(TitleExitReason::kMainThreadEnded);
  // Registered after the latch fired: never called.
  auto third = runtime.OnTitleExit([&](TitleExitReason) { calls.push_back("third"); });
  runtime.GetState().LatchTitleExit(TitleExitReason::kReturnToFirmware);
  EXPECT_EQ(calls, (std::vector<std::string>{"second 3"}));
  // Unload clears the latch: the next load can fire it again.
  runtime.Unload();
  ASSERT_TRUE(runtime.Load());
  auto fourth = runtime.OnTitleExit([&](TitleExitReason) { calls.push_back("fourth"); });
  runtime.GetState().LatchTitleExit(TitleExitReason::kMainThreadEnded);
  EXPECT_EQ(calls.back(), "fourth");
}

TEST(TitleExit, UnloadDropsTheCallbackWithoutCallingIt) {
  LaunchHost host;
  TitleRuntime runtime(ToolImage());
  host.AttachAndLoad(runtime);
  bool called = false;
  // The guard is still held during the unload, so it is the unload itself that has to drop the
  // callback.
  auto guard = runtime.OnTitleExit([&](TitleExitReason) { called = true; });
  runtime.Unload();
  EXPECT_FALSE(called);
}

TEST(TitleDebugOutput, TheTitlesTextIsLoggedOnTitle) {
  LaunchHost host;
  TitleRuntime runtime(ToolImage());
  host.AttachAndLoad(runtime);
  log::CaptureSink sink;
  kernel::ITitleDebugOutput* output = host.siblings.xam.DebugOutput();
  ASSERT_NE(output, nullptr);
  // The braces check that the title's text is logged as it is and never taken as a format string.
  output->WriteDebugOutput("hello {} from the title");
  auto messages = sink.Messages();
  // Stops the test here if nothing was logged, as back() on an empty vector is undefined.
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().category, "title");
  EXPECT_EQ(messages.back().level, 1);
  EXPECT_EQ(messages.back().text, "hello {} from the title");
}

}  // namespace
}  // namespace kiv::test
