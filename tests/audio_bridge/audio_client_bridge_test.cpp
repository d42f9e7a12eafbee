// The audio client bridge on a test title with the stand-in audio output: slots and their reuse,
// the prefill and the drain, frames reaching the stream in host order, pausing, stopping and
// shutting down, and a title without an audio system.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "apu/audio_client_bridge.h"
#include "base/endian.h"
#include "base/status.h"
#include "host/standins/audio_output.h"
#include "kernel/title_runtime.h"
#include "ppc/context.h"
#include "support/test_title.h"

namespace kiv::apu {
namespace {

AudioClientBridge* g_bridge = nullptr;
std::atomic<u32> g_calls{0};
std::atomic<u32> g_last_arg{0};
// Not atomic, so it has to be set before a client is registered and the worker can read it. Zero
// makes the callback submit nothing.
u32 g_frame = 0;

// A render callback: counts its calls, notes the word in its argument cell and submits the frame
// of the slot the cell names.
void RenderCallback(ppc::PPCContext& ctx, u8* membase) {
  // r3 holds the guest address of the argument cell, not the argument itself; the word there is
  // big-endian.
  const u32 arg = LoadBE<u32>(membase + static_cast<u32>(ctx.r3));
  g_last_arg.store(arg);
  if (g_frame != 0 && arg < 8) g_bridge->SubmitRenderFrame(arg, g_frame);
  // Counted last, so a test that has seen n calls knows that their arguments are stored and their
  // frames submitted.
  g_calls.fetch_add(1);
  g_calls.notify_all();
  ctx.r3 = 0;
}

// Waits for at least count calls, so it returns true when more have come. It gives up after ten
// seconds, and a missing callback fails the test instead of hanging it.
bool WaitForCalls(u32 count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (g_calls.load() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class AudioClientBridgeTest : public testing::Test {
 protected:
  void SetUp() override {
    g_calls = 0;
    g_frame = 0;
    callback_ = title_.BindFunction(&RenderCallback);
  }
  void TearDown() override {
    if (bridge_) bridge_->Shutdown();
    bridge_.reset();
    g_bridge = nullptr;
  }
  void Start(IAudioSystem* audio) {
    bridge_ = std::make_unique<AudioClientBridge>(title_.runtime(), audio);
    g_bridge = bridge_.get();
    ASSERT_TRUE(bridge_->StartAudioWorker().has_value());
  }

  test::TestTitle title_;
  host::StandinAudioOutput audio_{3, 6};
  // Declared after the title and the audio output it uses, so it is destroyed before them.
  std::unique_ptr<AudioClientBridge> bridge_;
  u32 callback_ = 0;
};

TEST_F(AudioClientBridgeTest, ANewClientIsCalledThePrefillTimesWithItsArgumentCell) {
  Start(&audio_);
  auto slot = bridge_->RegisterRenderClient(callback_, 0x1234);
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ(*slot, 0u);
  ASSERT_TRUE(WaitForCalls(3));
  EXPECT_EQ(g_last_arg.load(), 0x1234u);
  // One more request from the device gives one more call.
  audio_.RequestFrames(1);
  ASSERT_TRUE(WaitForCalls(4));
  EXPECT_EQ(bridge_->GetOutputChannels(), 6u);
}

TEST_F(AudioClientBridgeTest, ANinthClientIsRefusedAndAFreedSlotIsReusedLowestFirst) {
  Start(&audio_);
  bridge_->SetAudioPaused(true);  // no callbacks while the slots fill
  for (u32 i = 0; i < 8; ++i) {
    auto slot = bridge_->RegisterRenderClient(callback_, 100 + i);
    ASSERT_TRUE(slot.has_value());
    EXPECT_EQ(*slot, i);
  }
  auto ninth = bridge_->RegisterRenderClient(callback_, 0);
  ASSERT_FALSE(ninth.has_value());
  EXPECT_EQ(ninth.error().status, 0xC0000017u);
  // 5 is freed before 2, so handing slots out in the order they were freed would give 5; the
  // lowest free slot is 2.
  bridge_->UnregisterRenderClient(5);
  bridge_->UnregisterRenderClient(2);
  bridge_->UnregisterRenderClient(9);  // ignored
  bridge_->UnregisterRenderClient(2);  // ignored
  // Eight streams less the two closed; the two ignored calls must not close another.
  EXPECT_EQ(audio_.OpenStreamCount(), 6u);
  auto reused = bridge_->RegisterRenderClient(callback_, 0);
  ASSERT_TRUE(reused.has_value());
  EXPECT_EQ(*reused, 2u);
  bridge_->SetAudioPaused(false);
}

TEST_F(AudioClientBridgeTest, FramesReachTheStreamAndFramesForFreeSlotsAreDropped) {
  g_frame = title_.Alloc(6144);
  // 1536 floats of four bytes fill the 6144 bytes. Sample 3 is 1.5f, stored as the bytes 3F C0 00
  // 00.
  for (u32 i = 0; i < 1536; ++i) StoreBE<u32>(title_.membase() + g_frame + i * 4, std::bit_cast<u32>(i * 0.5f));
  Start(&audio_);
  auto slot = bridge_->RegisterRenderClient(callback_, 0);
  ASSERT_TRUE(slot.has_value());
  ASSERT_TRUE(WaitForCalls(3));
  // Paused so that no callback adds a frame while the counts before and after the drops are
  // compared.
  bridge_->SetAudioPaused(true);
  // The argument is a stream number, not a slot: the client in slot 0 has stream 1. Three prefill
  // calls submitted one frame each.
  EXPECT_EQ(audio_.FramesSubmitted(1), 3u);
  bridge_->SubmitRenderFrame(7, g_frame);
  bridge_->SubmitRenderFrame(9, g_frame);
  // Slot 0 has a client, so only the address can be the reason for the drop.
  bridge_->SubmitRenderFrame(0, 0xFFFFF000);  // unreadable: dropped
  EXPECT_EQ(audio_.FramesSubmitted(1), 3u);
  bridge_->SetAudioPaused(false);
}

TEST_F(AudioClientBridgeTest, PauseParksTheWorkerAndAStopReleasesItWithoutForce) {
  Start(&audio_);
  bridge_->SetAudioPaused(true);
  bridge_->SetAudioPaused(true);
  EXPECT_TRUE(bridge_->IsAudioPaused());
  auto slot = bridge_->RegisterRenderClient(callback_, 0);
  ASSERT_TRUE(slot.has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(g_calls.load(), 0u);
  const auto before = std::chrono::steady_clock::now();
  bridge_->StopAudioWorker();
  // Kept under the 500 ms after which a worker that still runs is forced out with a warning, so
  // passing means the parked worker left by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(450));
  EXPECT_FALSE(bridge_->IsAudioPaused());
  bridge_->SetAudioPaused(true);  // no worker: returns at once
  bridge_->Shutdown();
  bridge_->Shutdown();
  EXPECT_EQ(audio_.OpenStreamCount(), 0u);
}

TEST_F(AudioClientBridgeTest, WithoutAnAudioSystemEveryClientIsRefused) {
  Start(nullptr);
  EXPECT_EQ(bridge_->GetOutputChannels(), 2u);
  auto slot = bridge_->RegisterRenderClient(callback_, 0);
  ASSERT_FALSE(slot.has_value());
  EXPECT_EQ(slot.error().status, 0xC0000001u);
}

TEST_F(AudioClientBridgeTest, ARefusedStreamLeavesTheSlotFree) {
  Start(&audio_);
  audio_.RefuseNextOpen("device gone");
  auto refused = bridge_->RegisterRenderClient(callback_, 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().status, 0xC0000001u);
  auto slot = bridge_->RegisterRenderClient(callback_, 0);
  ASSERT_TRUE(slot.has_value());
  // Had the refused open kept its slot, this client would get 1.
  EXPECT_EQ(*slot, 0u);
}

}  // namespace
}  // namespace kiv::apu
