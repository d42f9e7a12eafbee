// Several guest threads registering, submitting, pausing, resuming and unregistering render
// clients at once while the device clock asks every open stream for frames: no call hangs, every
// frame a thread submits for its own client reaches that client's stream, and every stream is
// closed at the end. Bounded; its worth is a clean run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <array>
#include <atomic>

#include "apu/audio_client_bridge.h"
#include "base/endian.h"
#include "host/standins/audio_clock.h"
#include "host/standins/audio_output.h"
#include "support/test_title.h"

namespace kiv::apu {
namespace {

constexpr u32 kThreads = 4;
constexpr u32 kRounds = 100;
constexpr u32 kArgumentTag = 0x5A000000;

AudioClientBridge* g_bridge = nullptr;
u32 g_frame = 0;
// The slot each thread's client holds now (kSlotCount: none).
std::array<std::atomic<u32>, kThreads> g_slot_of;
std::atomic<u32> g_callbacks{0};

// The render callback: its argument names the thread whose client it serves; it submits a frame
// for that client's slot, which may have been unregistered or reused meanwhile. A callback that
// outlives its client's unregistration reads a cell that may already be another's.
void RenderCallback(ppc::PPCContext& ctx, u8* membase) {
  const u32 thread = LoadBE<u32>(membase + static_cast<u32>(ctx.r3)) - kArgumentTag;
  if (thread < kThreads) g_bridge->SubmitRenderFrame(g_slot_of[thread].load(), g_frame);
  g_callbacks.fetch_add(1);
  ctx.r3 = 0;
}

TEST(AudioBridgeStress, ClientsComeAndGoWhileTheClockPausesAndFramesRun) {
  test::TestTitle title;
  host::StandinAudioOutput audio(4, 2);
  audio.SetFrameRecording(false);
  AudioClientBridge bridge(title.runtime(), &audio);
  g_bridge = &bridge;
  g_frame = title.Alloc(AudioClientBridge::kFrameSamples * 4);
  for (auto& slot : g_slot_of) slot = AudioClientBridge::kSlotCount;
  const u32 callback = title.BindFunction(&RenderCallback);
  ASSERT_TRUE(bridge.StartAudioWorker().has_value());
  host::AudioClock clock(audio);

  std::array<u32, kThreads> handles{};
  std::atomic<u32> pauses{0};
  for (u32 thread = 0; thread < kThreads; ++thread) {
    handles[thread] = title.Start([&, thread](test::CallExport&) {
      for (u32 round = 0; round < kRounds; ++round) {
        // Fewer threads than slots: a registration always finds one.
        auto slot = bridge.RegisterRenderClient(callback, kArgumentTag + thread);
        ASSERT_TRUE(slot.has_value());
        g_slot_of[thread] = *slot;
        for (u32 frame = 0; frame < 3; ++frame) bridge.SubmitRenderFrame(*slot, g_frame);
        if (round % kThreads == thread) {
          bridge.SetAudioPaused(true);
          pauses.fetch_add(1);
          bridge.SubmitRenderFrame(*slot, g_frame);
          bridge.SetAudioPaused(false);
        }
        g_slot_of[thread] = AudioClientBridge::kSlotCount;
        bridge.UnregisterRenderClient(*slot);
      }
    });
    ASSERT_NE(handles[thread], 0u);
  }
  for (u32 handle : handles) title.Join(handle);
  clock.Stop();

  EXPECT_GT(g_callbacks.load(), 0u);
  ASSERT_EQ(audio.Opens().size(), kThreads * kRounds);
  u64 accepted = 0;
  for (u32 stream : audio.Opens()) accepted += audio.FramesSubmitted(stream);
  EXPECT_GE(accepted, u64{3} * kThreads * kRounds + pauses.load());
  EXPECT_EQ(audio.OpenStreamCount(), 0u);
  EXPECT_EQ(audio.Closes().size(), kThreads * kRounds);
  EXPECT_FALSE(bridge.IsAudioPaused());
  bridge.Shutdown();
  g_bridge = nullptr;
}

}  // namespace
}  // namespace kiv::apu
