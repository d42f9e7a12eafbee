// A render client's frame through the bridge to a stand-in stream that discards it, with the audio
// dump off, against the raw work it wraps: the byte-swapping copy of the frame's 1536 words and one
// mutex lock and unlock (goal: within 1.5x).
#include <benchmark/benchmark.h>

#include <bit>
#include <mutex>
#include <optional>

#include "apu/audio_client_bridge.h"
#include "base/endian.h"
#include "base/memory/byte_swap_copy.h"
#include "bench_title.h"
#include "host/standins/audio_output.h"
#include "kernel/modules/function_dispatcher.h"
#include "paired_measure.h"

namespace {

using kiv::u32;
using kiv::apu::AudioClientBridge;

constexpr u32 kFrameBytes = AudioClientBridge::kFrameSamples * 4;

struct FrameSetup {
  kiv::bench::BenchTitle title;
  kiv::kernel::FunctionDispatcher functions{&title.space};
  kiv::host::StandinAudioOutput audio;
  std::optional<AudioClientBridge> bridge;
  u32 frame = 0;
  u32 slot = 0;

  FrameSetup() {
    title.runtime.GetState().SetFunctionDispatcher(&functions);
    audio.SetFrameRecording(false);
    // No worker: the client's callback never runs, and the frames come from the benchmark alone.
    bridge.emplace(title.runtime, &audio);
    frame = title.space.SystemHeapAlloc(kFrameBytes, 32, 1);
    if (frame == 0) std::abort();
    kiv::u8* const bytes = title.space.GetVirtualMembase() + frame;
    for (u32 i = 0; i < AudioClientBridge::kFrameSamples; ++i)
      kiv::StoreBE<u32>(bytes + i * 4, std::bit_cast<u32>(static_cast<float>(i) / 1536.0f));
    auto registered = bridge->RegisterRenderClient(0, 0);
    if (!registered) std::abort();
    slot = *registered;
  }
};

void BM_SubmitRenderFrameAgainstSwapCopyAndLock(benchmark::State& state) {
  static FrameSetup* setup = new FrameSetup();  // kept for the whole run
  const kiv::u8* const source = setup->title.space.GetVirtualMembase() + setup->frame;
  std::mutex mutex;
  alignas(64) static float samples[AudioClientBridge::kFrameSamples];
  kiv::bench::MeasurePair(
      state, [&](int) { setup->bridge->SubmitRenderFrame(setup->slot, setup->frame); },
      [&](int) {
        std::lock_guard lock(mutex);
        kiv::memory::copy_and_swap_32_aligned(samples, source, AudioClientBridge::kFrameSamples);
        benchmark::DoNotOptimize(samples);
      },
      256);
}
BENCHMARK(BM_SubmitRenderFrameAgainstSwapCopyAndLock)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
