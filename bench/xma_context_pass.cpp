// The XMA context pass against the bare decoder: 64 frames stepped out of XMA packets, shaped and
// written into the output ring over as many passes as the ring needs, against sending and receiving
// the same frames' raw packets to a decoder set up as the context sets up its own (goal: within
// 1.10x). And the bit copy that cuts a frame out of the
// joined payloads against memcpy of the same bytes (goal: within 1.5x).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "apu/xma_context.h"
#include "base/memory/bit_stream.h"
#include "kernel/log_categories.h"
#include "kernel/memory/address_space.h"
#include "paired_measure.h"
#include "support/xma_frames.h"

namespace {

using kiv::u32;
using kiv::u8;
using kiv::apu::XMAContext;
using kiv::apu::XMAContextRecord;

constexpr u32 kFrames = 65;  // the first only fills the carry: 64 frames reach the ring
constexpr u32 kRingBlocks = 16;

struct PassSetup {
  kiv::kernel::GuestAddressSpace space;
  XMAContext context;
  u32 record = 0;
  u32 input = 0;
  u32 ring = 0;
  u32 packet_count = 0;
  u32 stereo = 0;

  explicit PassSetup(u32 channels, const std::vector<u8>& packets) : stereo(channels == 2) {
    if (!space.Initialize()) std::abort();
    record = space.SystemHeapAlloc(64, 64, 2);
    input = space.SystemHeapAlloc(static_cast<u32>(packets.size()), 4096, 2);
    ring = space.SystemHeapAlloc(kRingBlocks * 256, 4096, 2);
    std::memcpy(space.GetVirtualMembase() + input, packets.data(), packets.size());
    packet_count = static_cast<u32>(packets.size() / 2048);
    context.Setup(0, &space, record);
    context.SetAllocated();
  }
  XMAContextRecord Load() { return XMAContextRecord::Load(space.GetVirtualMembase() + record); }
  void Store(const XMAContextRecord& r) { r.Store(space.GetVirtualMembase() + record); }

  // The stream from its start, passes kicked until it is consumed; the ring drained in between.
  void Play() {
    XMAContextRecord r{};
    r.set_input_buffer_0_ptr(space.GetPhysicalAddress(input));
    r.set_input_buffer_0_packet_count(packet_count);
    r.set_input_buffer_0_valid(1);
    r.set_input_buffer_read_offset(32);
    r.set_output_buffer_ptr(space.GetPhysicalAddress(ring));
    r.set_output_buffer_block_count(kRingBlocks);
    r.set_output_buffer_valid(1);
    r.set_subframe_decode_count(8);
    r.set_sample_rate(3);
    r.set_is_stereo(stereo);
    Store(r);
    for (;;) {
      context.Enable();
      context.Work();
      XMAContextRecord after = Load();
      if (!after.input_buffer_0_valid()) break;
      after.set_output_buffer_read_offset(after.output_buffer_write_offset());
      after.set_output_buffer_valid(1);
      Store(after);
    }
  }
};

void BM_XmaContextPass(benchmark::State& state) {
  kiv::kernel::g_apu_log.SetLevelMask(0);
  const auto channels = static_cast<u32>(state.range(0));
  const std::vector<kiv::test::BitString> frames = kiv::test::NoisyFrames(channels, kFrames, 11 + channels);
  std::vector<u8> stream = kiv::test::Xma2Packets(frames);
  for (size_t at = 0; at < stream.size(); at += 2048) stream[at + 2] |= 1;  // trusted frame counts
  PassSetup pass(channels, stream);

  std::vector<std::vector<u8>> packets;
  for (size_t i = 0; i < frames.size(); ++i) {
    packets.push_back(kiv::test::FramePacket(frames[i], static_cast<u32>(i % 8)));
    packets.back().resize(packets.back().size() + AV_INPUT_BUFFER_PADDING_SIZE);
  }
  kiv::test::RawFrameDecoder decoder(channels);
  // Configured as a context configures its codec: with manual skips FFmpeg attaches the skip
  // counts to every frame it returns, a cost of the decoding that the pass must ask for.
  decoder.Context()->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
  AVPacket* packet = av_packet_alloc();
  av_new_packet(packet, 0x20000);
  AVFrame* frame = av_frame_alloc();
  kiv::bench::MeasurePair(
      state, [&](int) { pass.Play(); },
      [&](int) {
        for (const auto& bytes : packets) {
          packet->data = const_cast<u8*>(bytes.data());
          packet->size = static_cast<int>(bytes.size() - AV_INPUT_BUFFER_PADDING_SIZE);
          avcodec_send_packet(decoder.Context(), packet);
          avcodec_receive_frame(decoder.Context(), frame);
          av_frame_unref(frame);
        }
      },
      4);
  av_packet_free(&packet);
  av_frame_free(&frame);
}
BENCHMARK(BM_XmaContextPass)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_BitStreamCopy(benchmark::State& state) {
  std::vector<u8> source(4096);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<u8>(i * 131 + 7);
  std::vector<u8> destination(4097);
  constexpr size_t kBits = 4000 * 8;
  kiv::bench::MeasurePair(
      state,
      [&](int) {
        kiv::memory::BitStream bits(source.data(), source.size() * 8);
        bits.SetOffset(3);
        benchmark::DoNotOptimize(bits.Copy(destination.data(), kBits));
        benchmark::ClobberMemory();
      },
      [&](int) {
        std::memcpy(destination.data(), source.data(), 4001);
        benchmark::ClobberMemory();
      });
}
BENCHMARK(BM_BitStreamCopy);

}  // namespace

BENCHMARK_MAIN();
