// Decoding one raw XMA frame per packet through our "xmaframes" decoder (send and receive) against
// Debian's stock xma2 decoder on the same frames packed into XMA2 packets, which runs in a process of
// its own (bench/stock). Goal: speed at least 0.95 of the stock decoder's (speed = stock_ns / ours_ns).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <ctime>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/xma_frames.h"

namespace {

using kiv::u32;

// Thread CPU time on both sides, so other load on the machine does not count.
double ThreadCpuNanoseconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}
using kiv::u8;

double StockNanosecondsPerFrame(const std::vector<u8>& packets, u32 channels, long rounds) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("kiv_bench_xma2_" + std::to_string(getpid()));
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(packets.data()), static_cast<std::streamsize>(packets.size()));
  const std::string command = std::string(KIV_XMA2_STOCK_TIMER) + " " + std::to_string(channels) + " " +
                              file.string() + " " + std::to_string(rounds);
  double ns = 0;
  if (FILE* timer = popen(command.c_str(), "r")) {
    if (std::fscanf(timer, "%lf", &ns) != 1) ns = 0;
    pclose(timer);
  }
  std::filesystem::remove(file);
  return ns;
}

void BM_XmaFrameDecode(benchmark::State& state) {
  const auto channels = static_cast<u32>(state.range(0));
  const std::vector<kiv::test::BitString> frames = kiv::test::NoisyFrames(channels, 200, 77 + channels);
  // Each packet padded as FFmpeg's readers expect.
  std::vector<std::vector<u8>> packets;
  for (size_t i = 0; i < frames.size(); ++i) {
    packets.push_back(kiv::test::FramePacket(frames[i], static_cast<u32>(i % 8)));
    packets.back().resize(packets.back().size() + AV_INPUT_BUFFER_PADDING_SIZE);
  }

  kiv::test::RawFrameDecoder decoder(channels);
  AVCodecContext* context = decoder.Context();
  // As an XMA context holds it: a packet with a reference-counted buffer of its own, pointed at the
  // frame's bytes, so a send takes a reference instead of copying.
  AVPacket* packet = av_packet_alloc();
  av_new_packet(packet, 0x20000);
  AVFrame* frame = av_frame_alloc();
  double ours_ns = 0;
  long decoded = 0;
  for (auto _ : state) {
    const double start = ThreadCpuNanoseconds();
    for (const auto& bytes : packets) {
      packet->data = const_cast<u8*>(bytes.data());
      packet->size = static_cast<int>(bytes.size() - AV_INPUT_BUFFER_PADDING_SIZE);
      if (avcodec_send_packet(context, packet) < 0 || avcodec_receive_frame(context, frame) < 0) {
        state.SkipWithError("a frame did not decode");
        break;
      }
      av_frame_unref(frame);
    }
    ours_ns += ThreadCpuNanoseconds() - start;
    decoded += static_cast<long>(packets.size());
  }
  av_packet_free(&packet);
  av_frame_free(&frame);
  if (decoded == 0) return;

  const long rounds = std::max<long>(1, decoded / static_cast<long>(frames.size()));
  const double stock_ns = StockNanosecondsPerFrame(kiv::test::Xma2Packets(frames), channels, rounds);
  state.counters["ours_ns"] = ours_ns / static_cast<double>(decoded);
  state.counters["stock_ns"] = stock_ns;
  state.counters["speed"] = stock_ns > 0 ? stock_ns / (ours_ns / static_cast<double>(decoded)) : 0;
}
BENCHMARK(BM_XmaFrameDecode)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
