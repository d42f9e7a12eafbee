/*
 * Writes XMA frames bit by bit, packs them for two kinds of decoder and runs those decoders.
 * Silent frames reach an exact length by choosing a fill, while noisy frames are found by trial:
 * an overlong frame is decoded, FFmpeg's error log tells how much of it was left over, and the
 * frame is cut and decoded again. The log lines and FFmpeg's callback are shared by the whole
 * process, so log captures must not overlap.
 */
#include "support/xma_frames.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <mutex>
#include <stdexcept>

namespace kiv::test {
namespace {

std::mutex g_log_mutex;
std::vector<std::string> g_log_lines;

void CaptureLog(void*, int level, const char* format, va_list args) {
  // FFmpeg's level numbers rise as messages become less severe.
  if (level > AV_LOG_ERROR) return;
  std::string line(1024, '\0');
  const int length = std::vsnprintf(line.data(), line.size(), format, args);
  // vsnprintf returns the untruncated length, so it is capped at 1023, which also leaves the
  // terminator out; a formatting error gives an empty line.
  line.resize(length < 0 ? 0 : std::min<size_t>(static_cast<size_t>(length), line.size() - 1));
  std::lock_guard lock(g_log_mutex);
  g_log_lines.push_back(std::move(line));
}

// The subframe's extended-header fill for `extra` bits (the flag included): "0", "1" + a 2-bit
// count of 1 to 3 fill bits, or "1 00" + a 4-bit width + a value (fill = value + 1).
bool AppendFill(BitString& bits, u32 extra) {
  if (extra == 1) {
    AppendBits(bits, 0, 1);
    return true;
  }
  // For 5 bits: the flag, a count of 2 in two bits, then two fill bits.
  if (extra >= 4 && extra <= 6) {
    AppendBits(bits, 1, 1);
    AppendBits(bits, extra - 3, 2);
    AppendBits(bits, 0, extra - 3);
    return true;
  }
  // This form costs 8 + width + value bits, and the narrowest width that can hold the value is
  // used. For 10 bits, width 0 would need value 2 and fails; width 1 with value 1 gives 1 + 2 + 4
  // + 1 + 2 = 10.
  for (u32 width = 0; width < 16; ++width) {
    // Wider fields only cost more, so the search can end here; the check also keeps the
    // subtraction below from wrapping.
    if (extra < 8 + width) break;
    const u32 value = extra - 8 - width;
    if (value >= (1u << width)) continue;
    AppendBits(bits, 1, 1);
    AppendBits(bits, 0, 2);
    AppendBits(bits, width, 4);
    AppendBits(bits, value, width);
    for (u32 i = 0; i <= value; ++i) AppendBits(bits, 0, 1);
    return true;
  }
  return false;
}

// A skip of 0 is carried and differs from -1, which is absent. Each value has 10 bits, so it must
// not exceed 1023. A start skip alone takes 1 + 1 + 10 + 1 = 13 bits.
void AppendSkips(BitString& bits, FrameSkips skips) {
  if (skips.start < 0 && skips.end < 0) {
    AppendBits(bits, 0, 1);
    return;
  }
  AppendBits(bits, 1, 1);
  for (int skip : {skips.start, skips.end}) {
    AppendBits(bits, skip >= 0, 1);
    if (skip >= 0) AppendBits(bits, static_cast<u32>(skip), 10);
  }
}

// Frame bits up to the extended header: length, tiling (one full-length subframe), post-process
// flag (stereo), the DRC gain and the skips.
BitString FrameHead(u32 channels, u32 length_bits, FrameSkips skips) {
  BitString bits;
  // The length has to stay the first 15 bits, because NoisyFrames overwrites it in place once the
  // real length is known.
  AppendBits(bits, length_bits, 15);
  AppendBits(bits, 0b10, 2);
  if (channels == 2) AppendBits(bits, 0, 1);
  AppendBits(bits, 0, 8);
  AppendSkips(bits, skips);
  return bits;
}

// From the reserved bit to the transmit flags: no channel transform for stereo.
void AppendSubframeBody(BitString& bits, u32 channels, bool transmit) {
  AppendBits(bits, 0, 1);
  if (channels == 2) AppendBits(bits, 0b010, 3);
  for (u32 c = 0; c < channels; ++c) AppendBits(bits, transmit, 1);
}

// The bit the length check skips, then the trailer bit ("more frames", as in a stream).
void AppendTrailer(BitString& bits) { AppendBits(bits, 0b01, 2); }

// Counts by building a frame without its extended header, so the result follows changes to the
// other parts. Without skips it is 30 bits for mono and 35 for stereo.
u32 BitsBeforeFill(u32 channels, FrameSkips skips) {
  BitString bits = FrameHead(channels, 0, skips);
  AppendSubframeBody(bits, channels, false);
  AppendTrailer(bits);
  return static_cast<u32>(bits.size());
}

std::vector<u8> ToBytes(const BitString& bits) {
  std::vector<u8> bytes((bits.size() + 7) / 8, 0);
  for (size_t i = 0; i < bits.size(); ++i) bytes[i / 8] |= static_cast<u8>(bits[i] << (7 - i % 8));
  return bytes;
}

}  // namespace

// Bits of `value` above `width` are dropped, and a width of 0 appends nothing, which the fill
// relies on.
void AppendBits(BitString& bits, u32 value, u32 width) {
  for (u32 i = width; i-- > 0;) bits.push_back(static_cast<u8>((value >> i) & 1));
}

// The extra bit is the cleared extended-header flag, the smallest fill there is.
u32 MinimumSilentFrameBits(u32 channels, FrameSkips skips) { return BitsBeforeFill(channels, skips) + 1; }

BitString SilentFrame(u32 channels, u32 length_bits, FrameSkips skips) {
  const u32 fixed = BitsBeforeFill(channels, skips);
  // For mono without skips, 40 bits leave 10 to fill, while 32 leave 2, which no fill can give.
  // Lengths above 32767 do not fit the 15-bit field.
  if (length_bits <= fixed) return {};
  BitString bits = FrameHead(channels, length_bits, skips);
  if (!AppendFill(bits, length_bits - fixed)) return {};
  AppendSubframeBody(bits, channels, false);
  AppendTrailer(bits);
  return bits;
}

std::vector<BitString> NoisyFrames(u32 channels, size_t count, u32 seed, FrameSkips skips) {
  std::mt19937 random(seed);
  RawFrameDecoder decoder(channels);
  // This clears the lines collected so far and restores the default callback on return, so a
  // caller's own capture does not last past this call.
  FFmpegLogCapture log;
  std::vector<BitString> frames;
  const u32 random_bits = channels == 2 ? 6000 : 3000;
  while (frames.size() < count) {
    // A frame far longer than its contents: the decoder says how many bits it would have to skip.
    BitString head = FrameHead(channels, 0, skips);
    AppendBits(head, 0, 1);  // no extended header
    AppendSubframeBody(head, channels, true);
    AppendBits(head, 0, 1);                // no vector coefficient counts
    AppendBits(head, 0b110110, 6);         // quantisation step -10
    for (u32 i = 0; i < random_bits; ++i) head.push_back(static_cast<u8>(random() & 1));
    const u32 long_length = static_cast<u32>(head.size());
    for (u32 i = 0; i < 15; ++i) head[i] = static_cast<u8>((long_length >> (14 - i)) & 1);

    log.Clear();
    decoder.Decode(FramePacket(head, 0));
    int would_skip = -1;
    for (const std::string& line : log.Messages()) {
      if (std::sscanf(line.c_str(), "frame[%*u] would have to skip %d bits", &would_skip) == 1) break;
    }
    // Without a positive count there is nothing to cut by, so the draw is dropped.
    if (would_skip <= 0) continue;
    // The reported count leaves one further bit out. A mono frame without skips is 3036 bits long
    // here; if 1000 are reported, 2035 were consumed, and the trailer makes the cut frame 2037.
    const u32 consumed = long_length - static_cast<u32>(would_skip) - 1;
    BitString frame(head.begin(), head.begin() + consumed);
    AppendTrailer(frame);
    const u32 length = static_cast<u32>(frame.size());
    for (u32 i = 0; i < 15; ++i) frame[i] = static_cast<u8>((length >> (14 - i)) & 1);

    log.Clear();
    const RawFrameDecoder::Result result = decoder.Decode(FramePacket(frame, 0));
    // The cut frame is kept only if it decodes with no error line at all.
    if (result.send < 0 || result.receive < 0 || !log.Messages().empty()) continue;
    frames.push_back(std::move(frame));
  }
  return frames;
}

std::vector<u8> FramePacket(const BitString& frame, u32 start_padding, std::optional<u32> end_padding) {
  // The outer remainder turns a padding of 8 into 0. The header is a whole byte and does not
  // affect alignment. `start_padding` must be 0 to 7 to fit its field.
  const u32 whole_end = (8 - (start_padding + frame.size()) % 8) % 8;
  const u32 end = end_padding.value_or(whole_end);
  BitString bits;
  AppendBits(bits, start_padding, 3);
  AppendBits(bits, end, 3);
  AppendBits(bits, 0, 2);
  AppendBits(bits, 0, start_padding);
  bits.insert(bits.end(), frame.begin(), frame.end());
  // The padding written is what alignment needs, even when the header states another value.
  AppendBits(bits, 0, whole_end);
  return ToBytes(bits);
}

std::vector<u8> Xma2Packets(std::span<const BitString> frames) {
  constexpr size_t kPayloadBits = 2048 * 8 - 32;
  BitString stream;
  std::vector<size_t> starts;
  for (const BitString& frame : frames) {
    starts.push_back(stream.size());
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  std::vector<u8> packets;
  size_t next_frame = 0;
  for (size_t begin = 0; begin < stream.size(); begin += kPayloadBits) {
    const size_t end = begin + kPayloadBits;
    // Bits at the packet's start that belong to a frame begun in an earlier packet.
    size_t first_start = next_frame < starts.size() ? starts[next_frame] : stream.size();
    // With frames starting at 0, 10000 and 20000, the second packet begins at bit 16352 and has
    // 3648 earlier bits. A packet wholly inside one frame is capped at 16352.
    const u32 previous_bits = static_cast<u32>(std::min(first_start, end) - begin);
    u32 count = 0;
    // Counts frames that start in this packet, wherever they end. The field has 6 bits, so at most
    // 63 may start in one packet.
    while (next_frame < starts.size() && starts[next_frame] < end) {
      ++count;
      ++next_frame;
    }
    BitString packet;
    AppendBits(packet, count, 6);
    AppendBits(packet, previous_bits, 15);
    AppendBits(packet, 0, 3);
    AppendBits(packet, 0, 8);
    for (size_t i = begin; i < end; ++i) packet.push_back(i < stream.size() ? stream[i] : 0);
    const std::vector<u8> bytes = ToBytes(packet);
    packets.insert(packets.end(), bytes.begin(), bytes.end());
  }
  return packets;
}

std::vector<std::vector<float>> ReferenceDecode(const std::string& program, const std::vector<u8>& packets, u32 channels) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  // The names differ by process and channel count only, so calls with the same channel count must
  // not overlap within a process.
  const std::string tag = std::to_string(getpid()) + "_" + std::to_string(channels);
  const std::filesystem::path in = dir / ("kiv_xma2_in_" + tag);
  const std::filesystem::path out = dir / ("kiv_xma2_out_" + tag);
  // The temporary stream closes at the end of this statement, so the data is written out before
  // the program reads it.
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(packets.data()),
                                            static_cast<std::streamsize>(packets.size()));
  const std::string command =
      program + " " + std::to_string(channels) + " < " + in.string() + " > " + out.string();
  const int status = std::system(command.c_str());
  if (status != 0) throw std::runtime_error("the reference decoder failed: " + command);
  std::ifstream pcm(out, std::ios::binary);
  std::vector<std::vector<float>> result(channels);
  u32 count = 0;
  // The output is a run of blocks, each a sample count followed by that many floats for each
  // channel in turn. Reading ends when no further count can be read.
  while (pcm.read(reinterpret_cast<char*>(&count), sizeof(count))) {
    for (u32 c = 0; c < channels; ++c) {
      const size_t at = result[c].size();
      result[c].resize(at + count);
      pcm.read(reinterpret_cast<char*>(result[c].data() + at), static_cast<std::streamsize>(count * sizeof(float)));
    }
  }
  std::filesystem::remove(in);
  std::filesystem::remove(out);
  return result;
}

RawFrameDecoder::RawFrameDecoder(u32 channels, int sample_rate) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_XMAFRAMES);
  if (!codec) throw std::runtime_error("no xmaframes decoder");
  context_ = avcodec_alloc_context3(codec);
  context_->sample_rate = sample_rate;
  av_channel_layout_default(&context_->ch_layout, static_cast<int>(channels));
  if (avcodec_open2(context_, codec, nullptr) < 0) throw std::runtime_error("cannot open xmaframes");
  packet_ = av_packet_alloc();
  frame_ = av_frame_alloc();
}

RawFrameDecoder::~RawFrameDecoder() {
  av_frame_free(&frame_);
  av_packet_free(&packet_);
  avcodec_free_context(&context_);
}

RawFrameDecoder::Result RawFrameDecoder::Decode(std::span<const u8> bytes) {
  Result result;
  // A padded copy, as FFmpeg's readers may read past the end.
  std::vector<u8> padded(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  std::memcpy(padded.data(), bytes.data(), bytes.size());
  packet_->data = padded.data();
  packet_->size = static_cast<int>(bytes.size());
  result.send = avcodec_send_packet(context_, packet_);
  // The packet only borrowed the local buffer, so the pointer is dropped before the buffer is
  // freed.
  packet_->data = nullptr;
  packet_->size = 0;
  // `receive` stays 0 when the packet is refused, so callers must check `send` as well.
  if (result.send < 0) return result;
  result.receive = avcodec_receive_frame(context_, frame_);
  if (result.receive < 0) return result;
  for (int c = 0; c < frame_->ch_layout.nb_channels; ++c) {
    const float* samples = reinterpret_cast<const float*>(frame_->extended_data[c]);
    // Samples are copied out, one plane per channel, because the frame's buffers are released
    // below.
    result.channels.emplace_back(samples, samples + frame_->nb_samples);
  }
  av_frame_unref(frame_);
  return result;
}

FFmpegLogCapture::FFmpegLogCapture() {
  Clear();
  av_log_set_callback(CaptureLog);
}

// Restores FFmpeg's default callback, not whichever one was set before.
FFmpegLogCapture::~FFmpegLogCapture() { av_log_set_callback(av_log_default_callback); }

// Returns a copy made under the lock, so callers can go through it while new lines arrive.
std::vector<std::string> FFmpegLogCapture::Messages() const {
  std::lock_guard lock(g_log_mutex);
  return g_log_lines;
}

void FFmpegLogCapture::Clear() {
  std::lock_guard lock(g_log_mutex);
  g_log_lines.clear();
}

}  // namespace kiv::test
