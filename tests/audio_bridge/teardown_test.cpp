// The audio of a launched title as it ends: an unload with the bridge paused, a worker that a guest
// callback ended and then a pause and an unload, a callback that never leaves translated code and
// is forced out by the stop, a client that unregisters while its callback runs, and launches whose
// audio is missing or cannot start while the title runs on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "apu/audio_client_bridge.h"
#include "base/capture_sink.h"
#include "base/endian.h"
#include "base/platform/thread.h"
#include "base/platform/wait.h"
#include "host/standins/sibling_modules.h"
#include "host/standins/xex_builder.h"
#include "kernel/objects/kernel_thread.h"
#include "kernel/objects/thread_registry.h"
#include "kernel/title_runtime.h"
#include "ppc/image.h"
#include "support/module_host.h"

namespace kiv::test {
namespace {

using kernel::TitleExitReason;

constexpr u32 kImageBase = 0x82000000;
constexpr u32 kCodeRVA = 0x1000;
constexpr u32 kCodeSize = 0x1000;
constexpr u32 kMain = kImageBase + kCodeRVA;
constexpr u32 kCountingCallback = kMain + 0x10;
constexpr u32 kExitingCallback = kMain + 0x20;
constexpr u32 kSpinningCallback = kMain + 0x30;
constexpr u32 kBlockingCallback = kMain + 0x40;
constexpr const char* kStillRunning = "Audio worker still running after 500 ms";

std::atomic<u32> g_calls{0};
std::atomic<bool> g_main_ran{false};
std::atomic<bool> g_spinning{false};

void TitleMain(ppc::PPCContext& ctx, u8*) {
  g_main_ran.store(true);
  ctx.r3 = 0;
}

void CountCall() {
  g_calls.fetch_add(1);
  g_calls.notify_all();
}

void CountingCallback(ppc::PPCContext& ctx, u8*) {
  CountCall();
  ctx.r3 = 0;
}

// Ends the thread it runs on, as a callback that calls ExTerminateThread does.
void ExitingCallback(ppc::PPCContext&, u8*) {
  CountCall();
  kernel::KernelThread::Exit(0);
}

// Stands for a translated loop that calls nothing, so it never reaches a safe point of its own.
[[gnu::noinline]] void SpinningCallback(ppc::PPCContext&, u8*) {
  g_spinning.store(true);
  while (true) asm volatile("" ::: "memory");
}

// Holds its first call until the test has unregistered the client, then reads its argument cell.
std::atomic<bool> g_in_callback{false};
std::atomic<bool> g_unregistered{false};
std::atomic<u32> g_argument_seen{0};

void BlockingCallback(ppc::PPCContext& ctx, u8* membase) {
  g_in_callback.store(true);
  g_in_callback.notify_all();
  g_unregistered.wait(false);
  g_argument_seen.store(LoadBE<u32>(membase + static_cast<u32>(ctx.r3)));
  CountCall();
  ctx.r3 = 0;
}

const ppc::PPCFunctionMapping kMappings[] = {
    {kMain, &TitleMain},
    {kCountingCallback, &CountingCallback},
    {kExitingCallback, &ExitingCallback},
    {kSpinningCallback, &SpinningCallback},
    {kBlockingCallback, &BlockingCallback},
    {0, nullptr},
};

ppc::PPCImage Image() {
  ppc::PPCImage image;
  image.code_start = kMain;
  image.code_size = kCodeSize;
  image.image_start = kImageBase;
  image.image_size = 0x20000;
  image.mappings = kMappings;
  // The spinning loop's machine code counts as translated code, where a forced stop may land.
  image.recompiled_code_hook = [](std::span<const std::byte>& code) {
    code = std::span(reinterpret_cast<const std::byte*>(&SpinningCallback), 256);
  };
  return image;
}

std::vector<u8> Executable() {
  host::XexBuilder builder;
  builder.base_address = kImageBase;
  builder.entry_point = kMain;
  std::vector<u8> code(kCodeSize, 0);
  for (u32 at = 0; at < 0x50; at += 0x10) {
    const u8 blr[] = {0x4E, 0x80, 0x00, 0x20};
    std::copy(std::begin(blr), std::end(blr), code.begin() + at);
  }
  builder.sections.push_back({".text", kCodeRVA, code, 0, 0x60000020});
  return builder.Build();
}

class AudioTeardownTest : public testing::Test {
 protected:
  void TearDown() override {
    if (attached_) {
      runtime_.Unload();
      ModuleHost::Module().Stop();
      ModuleHost::Module().Detach();
    }
    std::error_code error;
    if (!game_.empty()) std::filesystem::remove_all(game_, error);
    apu::AudioClientBridge::FailStartsForTesting(std::nullopt);
  }

  // Launches the title and waits for its main function to return, which ends the title's main
  // thread; the bridge stays until the unload.
  void Launch(host::StandinSiblings::Choice choice = {}) {
    g_calls = 0;
    g_main_ran = false;
    g_spinning = false;
    siblings_.Offer(host_.host, host_.controls, choice);
    game_ = std::filesystem::temp_directory_path() /
            fmt::format("kiv_audio_{}_{}", ::getpid(), ::testing::UnitTest::GetInstance()->random_seed());
    std::filesystem::create_directories(game_);
    const std::vector<u8> file = Executable();
    std::ofstream(game_ / "default.xex", std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    host_.AttachAndControl();
    attached_ = true;
    ASSERT_TRUE(host_.registry.Set("title", "game_root", game_.string()));
    ASSERT_TRUE(host_.registry.Set("title", "entry", "default.xex"));
    ASSERT_TRUE(ModuleHost::Module().Start());
    auto loaded = runtime_.Load();
    ASSERT_TRUE(loaded) << loaded.error().message;

    std::promise<TitleExitReason> exited;
    auto guard = runtime_.OnTitleExit([&](TitleExitReason reason) { exited.set_value(reason); });
    auto launched = runtime_.Launch();
    ASSERT_TRUE(launched) << launched.error().message;
    auto ended = exited.get_future();
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(ended.get(), TitleExitReason::kMainThreadEnded);
    EXPECT_TRUE(g_main_ran.load());
  }

  apu::AudioClientBridge* Bridge() { return runtime_.GetState().GetAudioClientBridge(); }

  static bool WaitForCalls(u32 count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (u32 seen = g_calls.load(); seen < count; seen = g_calls.load()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      g_calls.wait(seen);
    }
    return true;
  }

  kernel::ThreadReference FindWorker() {
    for (kernel::ThreadReference& thread : runtime_.GetThreadRegistry().GetAllThreads())
      if (thread->GetName().starts_with("Audio Worker ")) return std::move(thread);
    return {};
  }

  // An unload that ends every stream and leaves no bridge.
  void ExpectCleanUnload(const log::CaptureSink& sink, size_t forced_warnings) {
    runtime_.Unload();
    EXPECT_EQ(sink.Count(kStillRunning), forced_warnings);
    EXPECT_EQ(siblings_.audio.OpenStreamCount(), 0u);
    EXPECT_FALSE(runtime_.IsLoaded());
    EXPECT_FALSE(runtime_.IsAudioPaused());
  }

  ModuleHost host_;
  host::StandinSiblings siblings_;
  std::filesystem::path game_;
  bool attached_ = false;
  kernel::TitleRuntime runtime_{Image()};
};

TEST_F(AudioTeardownTest, AnUnloadWithTheBridgePausedEndsTheParkedWorkerWithoutForce) {
  Launch();
  ASSERT_NE(Bridge(), nullptr);
  ASSERT_TRUE(Bridge()->RegisterRenderClient(kCountingCallback, 0).has_value());
  ASSERT_TRUE(WaitForCalls(Bridge()->GetSemaphoreLimit()));
  runtime_.SetAudioPaused(true);
  EXPECT_TRUE(runtime_.IsAudioPaused());
  const u32 calls = g_calls.load();
  log::CaptureSink sink;
  ExpectCleanUnload(sink, 0);
  EXPECT_EQ(g_calls.load(), calls);  // nothing ran between the pause and the end
}

TEST_F(AudioTeardownTest, AWorkerEndedInsideACallbackLetsAPauseAndTheUnloadThrough) {
  Launch();
  ASSERT_NE(Bridge(), nullptr);
  const kernel::ThreadReference worker = FindWorker();
  ASSERT_TRUE(worker);
  ASSERT_NE(worker->GetThread(), nullptr);
  ASSERT_TRUE(Bridge()->RegisterRenderClient(kExitingCallback, 0).has_value());
  ASSERT_EQ(platform::Wait(worker->GetThread(), false, 10'000), platform::WaitResult::kSuccess);
  // Neither waits for the worker that is gone.
  runtime_.SetAudioPaused(true);
  EXPECT_TRUE(runtime_.IsAudioPaused());
  runtime_.SetAudioPaused(false);
  runtime_.SetAudioPaused(true);
  log::CaptureSink sink;
  ExpectCleanUnload(sink, 0);
  EXPECT_EQ(g_calls.load(), 1u);
}

TEST_F(AudioTeardownTest, ACallbackUnderWayKeepsItsArgumentCellWhenItsClientUnregisters) {
  g_in_callback = false;
  g_unregistered = false;
  Launch();
  ASSERT_NE(Bridge(), nullptr);
  auto slot = Bridge()->RegisterRenderClient(kBlockingCallback, 0x600DCE11);
  ASSERT_TRUE(slot.has_value());
  g_in_callback.wait(false);
  Bridge()->UnregisterRenderClient(*slot);
  // The next client must not be handed the cell that the running callback still reads.
  ASSERT_TRUE(Bridge()->RegisterRenderClient(kCountingCallback, 0xBADCE110).has_value());
  EXPECT_EQ(siblings_.audio.OpenStreamCount(), 1u);
  g_unregistered.store(true);
  g_unregistered.notify_all();
  ASSERT_TRUE(WaitForCalls(1));
  EXPECT_EQ(g_argument_seen.load(), 0x600DCE11u);
  // Then only the next client's prefill: the first client's drained requests never reach it.
  const u32 limit = Bridge()->GetSemaphoreLimit();
  ASSERT_TRUE(WaitForCalls(1 + limit));
  log::CaptureSink sink;
  ExpectCleanUnload(sink, 0);
  EXPECT_EQ(g_calls.load(), 1 + limit);
}

// The thread sanitizer withholds asynchronous signals from a thread until it calls into its
// runtime, which the spinning loop never does.
#if !defined(__SANITIZE_THREAD__)
TEST_F(AudioTeardownTest, ACallbackSpinningInTranslatedCodeIsForcedOutWithAWarning) {
  Launch();
  ASSERT_NE(Bridge(), nullptr);
  ASSERT_TRUE(Bridge()->RegisterRenderClient(kSpinningCallback, 0).has_value());
  while (!g_spinning.load()) std::this_thread::yield();
  log::CaptureSink sink;
  ExpectCleanUnload(sink, 1);
  const auto messages = sink.Messages();
  const auto warning = std::ranges::find(messages, std::string(kStillRunning), &log::CapturedMessage::text);
  ASSERT_NE(warning, messages.end());
  EXPECT_EQ(warning->category, "apu");
  EXPECT_EQ(warning->level, log::kWarning);
}
#endif

TEST_F(AudioTeardownTest, WithoutAnAudioSystemTheTitleRunsAndItsClientsAreRefused) {
  log::CaptureSink sink;
  Launch({.audio = false});
  EXPECT_EQ(sink.Count("no audio system is attached, the title gets no audio clients"), 1u);
  ASSERT_NE(Bridge(), nullptr);
  EXPECT_EQ(Bridge()->GetOutputChannels(), 2u);
  auto refused = Bridge()->RegisterRenderClient(kCountingCallback, 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().status, 0xC0000001u);
  runtime_.SetAudioPaused(true);
  EXPECT_TRUE(runtime_.IsAudioPaused());
  ExpectCleanUnload(sink, 0);
}

TEST_F(AudioTeardownTest, AnAudioStartFailureDisablesAudioAndTheTitleRunsOn) {
  apu::AudioClientBridge::FailStartsForTesting(Error{6, "no decoder", 0});
  log::CaptureSink sink;
  Launch();
  const auto messages = sink.Messages();
  const auto failed = std::ranges::find(messages, std::string("the APU failed to start, audio is disabled, no decoder"),
                                        &log::CapturedMessage::text);
  ASSERT_NE(failed, messages.end());
  EXPECT_EQ(failed->category, "apu");
  EXPECT_EQ(failed->level, log::kWarning);
  EXPECT_EQ(Bridge(), nullptr);
  runtime_.SetAudioPaused(true);  // no bridge: nothing to pause
  EXPECT_FALSE(runtime_.IsAudioPaused());
  ExpectCleanUnload(sink, 0);
}

}  // namespace
}  // namespace kiv::test
