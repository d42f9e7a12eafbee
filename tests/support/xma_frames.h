#pragma once
// Synthesised XMA frames for the audio tests: silent frames of a chosen length, non-silent frames
// whose length is calibrated against the decoder, the raw frame packets the "xmaframes" decoder
// takes, XMA2 packets for the stock decoder, and a small driver of our raw-frame decoder.
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "apu/ffmpeg.h"
#include "base/types.h"

namespace kiv::test {

// A frame as a bit string, one 0 or 1 per element, most significant bit of the stream first.
using BitString = std::vector<u8>;

void AppendBits(BitString& bits, u32 value, u32 width);

struct FrameSkips {
  int start = -1;  // -1: not carried
  int end = -1;
};

// A frame whose subframe carries no coefficients, padded to `length_bits` with the extended-header
// fill. Empty when no fill gives that length (the fill cannot add 2, 3 or 7 bits).
BitString SilentFrame(u32 channels, u32 length_bits, FrameSkips skips = {});
// The shortest silent frame.
u32 MinimumSilentFrameBits(u32 channels, FrameSkips skips = {});

// `count` frames with random coefficient bits, each cut to the length the decoder consumes; frames the
// decoder does not accept whole are drawn again.
std::vector<BitString> NoisyFrames(u32 channels, size_t count, u32 seed, FrameSkips skips = {});

// The raw frame packet: a header byte with start padding s and end padding e, s padding bits, the
// frame, e padding bits. `end_padding` defaults to what makes the packet whole bytes; a wrong value
// gives a packet whose header lies.
std::vector<u8> FramePacket(const BitString& frame, u32 start_padding, std::optional<u32> end_padding = {});

// The frames as a stream of 2048-byte XMA2 packets (a 32-bit header: frame count << 26 | bits of the
// previous frame << 11, then the payload bits).
std::vector<u8> Xma2Packets(std::span<const BitString> frames);

// Runs the stock decoder program (tests/support/oracles/xma2_reference.c) on the packets of one
// stream; each channel's samples in order.
std::vector<std::vector<float>> ReferenceDecode(const std::string& program, const std::vector<u8>& packets,
                                                u32 channels);

// Our "xmaframes" decoder, opened for one rate and channel count.
class RawFrameDecoder {
 public:
  RawFrameDecoder(u32 channels, int sample_rate = 48000);
  ~RawFrameDecoder();
  RawFrameDecoder(const RawFrameDecoder&) = delete;
  RawFrameDecoder& operator=(const RawFrameDecoder&) = delete;

  struct Result {
    int send = 0;
    int receive = 0;
    std::vector<std::vector<float>> channels;  // empty unless a frame came out
  };
  Result Decode(std::span<const u8> packet);
  AVCodecContext* Context() const noexcept { return context_; }

 private:
  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
};

// Collects FFmpeg's log lines at error level while alive (FFmpeg's log callback is process-wide).
class FFmpegLogCapture {
 public:
  FFmpegLogCapture();
  ~FFmpegLogCapture();
  FFmpegLogCapture(const FFmpegLogCapture&) = delete;
  FFmpegLogCapture& operator=(const FFmpegLogCapture&) = delete;
  // Every message so far, each as FFmpeg formatted it.
  std::vector<std::string> Messages() const;
  void Clear();
};

}  // namespace kiv::test
