// One frame step of an XMA context: the frame at the record's read offset is found in the title's
// input packets, decoded, converted to big-endian PCM and shaped into 256-byte output blocks, and
// the read offset moves to the stream's next frame.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "apu/audio_dump.h"
#include "apu/pcm16_conversion.h"
#include "apu/xma_context.h"
#include "base/memory/bit_stream.h"
#include "base/log.h"
#include "kernel/log_categories.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/guest_range.h"

namespace kiv::apu {

using kernel::g_apu_log;

namespace {

constexpr u32 kPacketBytes = 2048;
constexpr u32 kPacketBits = kPacketBytes * 8;
// Read offsets count bits from the start of the buffer with headers included, so the lowest usable
// offset in a packet is 32.
constexpr u32 kHeaderBits = 32;
constexpr u32 kPayloadBytes = kPacketBytes - 4;
constexpr u32 kNoFrameStart = 16320;  // a first-frame offset above this: no frame starts here
constexpr u32 kEndOfStream = 0x7FFF;
constexpr u32 kErrorStatusStreamEnd = 4;
static_assert(XMAContext::kSamplesPerFrame == kPcm16FrameSamples);
static_assert(XMAContext::kHeadSampleFrames % kPcm16SampleStep == 0 && XMAContext::kTailSampleFrames % kPcm16SampleStep == 0);

// The packet header's fields.
u32 FrameCount(const u8* packet) noexcept { return packet[0] >> 2; }
// A 15-bit field spread over three bytes and counted from the end of the header, so callers add
// kHeaderBits. Bytes 04 01 40 (hex) give 0 | 32 | 8 = 40: the frame starts at bit 72 of the
// packet.
u32 FirstFrameOffset(const u8* packet) noexcept {
  return (u32{packet[0]} & 3u) << 13 | u32{packet[1]} << 5 | u32{packet[2]} >> 3;
}
u32 Metadata(const u8* packet) noexcept { return packet[2] & 7u; }
u32 PacketSkip(const u8* packet) noexcept { return packet[3]; }

u32 CurrentAddress(const XMAContextRecord& r) noexcept {
  return r.current_buffer() ? r.input_buffer_1_ptr() : r.input_buffer_0_ptr();
}
u32 CurrentPacketCount(const XMAContextRecord& r) noexcept {
  return r.current_buffer() ? r.input_buffer_1_packet_count() : r.input_buffer_0_packet_count();
}
bool CurrentValid(const XMAContextRecord& r) noexcept {
  return (r.current_buffer() ? r.input_buffer_1_valid() : r.input_buffer_0_valid()) != 0;
}
bool OtherValid(const XMAContextRecord& r) noexcept {
  return (r.current_buffer() ? r.input_buffer_0_valid() : r.input_buffer_1_valid()) != 0;
}
// The read offset is relative to the current buffer, so it has to restart with the switch. The
// valid bits stay as they are.
void SwitchBuffer(XMAContextRecord& r) noexcept {
  r.set_current_buffer(r.current_buffer() ^ 1u);
  r.set_input_buffer_read_offset(kHeaderBits);
}
// Clears the current buffer's valid bit and makes the other one current at its first payload bit.
void FinishCurrentBuffer(XMAContextRecord& r) noexcept {
  if (r.current_buffer()) {
    r.set_input_buffer_1_valid(0);
  } else {
    r.set_input_buffer_0_valid(0);
  }
  SwitchBuffer(r);
}
// Unlike FinishCurrentBuffer, this neither switches buffers nor touches the read offset.
void ClearCurrentValid(XMAContextRecord& r) noexcept {
  if (r.current_buffer()) {
    r.set_input_buffer_1_valid(0);
  } else {
    r.set_input_buffer_0_valid(0);
  }
}

}  // namespace

// Trimming is on unless the variable is exactly "0"; unset, empty or any other text leaves it on.
bool ReadXmaTrimSetting() noexcept {
  const char* value = std::getenv("KIV_XMA_TRIM");
  return !(value && std::strcmp(value, "0") == 0);
}

// The environment is read on the first call only, so a later change of the variable has no effect.
bool IsXmaTrimEnabled() noexcept {
  static const bool enabled = ReadXmaTrimSetting();
  return enabled;
}

// The sum is formed in 64 bits so that a large packet number cannot wrap back into range. A packet
// may end exactly at 0x20000000 but not beyond; null means the packet cannot be read.
const u8* XMAContext::PacketAt(u32 buffer_address, u32 packet) const noexcept {
  const u64 address = u64{buffer_address & 0x1FFFFFFFu} + u64{packet} * kPacketBytes;
  if (address + kPacketBytes > 0x20000000u) return nullptr;
  auto bytes = kernel::CheckPhysicalRange(*space_, static_cast<u32>(address), kPacketBytes, kernel::GuestAccess::kRead);
  return bytes ? bytes->data() : nullptr;
}

// Follows the chain of frames from the packet's first frame start and notes the one at bit `u`. A
// frame opens with its own 15-bit length, which covers the whole frame, and its last bit tells
// whether another follows: a frame at 72 of length 500 has that flag at bit 571 and its successor
// at 572.
XMAContext::PacketFrames XMAContext::WalkPacketFrames(const u8* packet, u32 u, ChainWalk& walk) noexcept {
  PacketFrames scan;
  const u32 first = FirstFrameOffset(packet) + kHeaderBits;
  if (u < first) scan.length = first - u;
  memory::BitStream stream(packet, kPacketBits);
  stream.SetOffset(first);
  while (stream.GetBitsRemaining() >= 15) {
    const u32 frame_start = static_cast<u32>(stream.GetOffset());
    const u32 length = static_cast<u32>(stream.Peek(15));
    if (length == 0 || length == kEndOfStream) break;
    if (frame_start == u) {
      scan.length = length;
      scan.index = scan.count;
      walk.index = walk.frames;
    }
    ++walk.frames;
    // The frame runs past the packet, so its flag bit is not here. It still counts, as it starts
    // in this packet.
    if (length > stream.GetBitsRemaining()) {
      ++scan.count;
      break;
    }
    stream.Advance(length - 1);
    const bool more = stream.Read(1) != 0;
    ++scan.count;
    if (!more) break;
  }
  // With fewer than 15 bits left, a last frame's length field is cut and the walk misses it, but
  // the header counts it. If three frames were walked, the header says four and `u` matched none,
  // the result is length 0, index 3, count 4, which DecodeFrame treats as the last frame with its
  // length still to be found.
  if (Metadata(packet) == 1 && FrameCount(packet) > scan.count) {
    if (scan.length == 0) scan.index = scan.count;
    scan.count = static_cast<u8>(FrameCount(packet));
  }
  return scan;
}

XMAContext::PacketFrames XMAContext::ScanPacketFrames(const u8* packet, u32 u) noexcept {
  ChainWalk walk;
  return WalkPacketFrames(packet, u, walk);
}

// Gives the same answer as a full walk, but avoids walking again for each frame of a packet. The
// packet pointer, the offset and the four header bytes must all match what the previous step left;
// otherwise the packet is walked anew.
XMAContext::PacketFrames XMAContext::ScanForStep(const u8* packet, u32 u, const ChainResume& resume,
                                                 ChainResume& next) noexcept {
  PacketFrames scan;
  ChainWalk walk;
  u32 header;
  std::memcpy(&header, packet, sizeof(header));
  if (resume.packet == packet && resume.offset == u && resume.header == header) {
    // The frame after the one the previous step decoded: that step's walk said where it lies and
    // how many frames the packet holds, so only its own length is read.
    memory::BitStream stream(packet, kPacketBits);
    stream.SetOffset(u);
    scan = {resume.count, static_cast<u8>(resume.index), static_cast<u32>(stream.Peek(15))};
    walk = {resume.frames, resume.index};
  } else {
    scan = WalkPacketFrames(packet, u, walk);
  }
  // Only a frame the walk really met, with another walked frame behind it, leaves something to
  // resume. The test uses the walked number, not the header's count, because a frame known only
  // from the header has no readable length here.
  if (walk.index != ChainWalk::kNotOnChain && walk.index + 1 < walk.frames) {
    next = {packet, header, u + scan.length, walk.index + 1, walk.frames, scan.count};
  }
  return scan;
}

// Gives a buffer-relative bit offset: packet 2 with field 40 yields 2 * 16384 + 40 + 32 = 32840.
// kHeaderBits doubles as "none", which is unambiguous only because callers start at packet 1 or
// later. Unreadable packets are passed over.
u32 XMAContext::FindNextFrameStart(u32 buffer_address, u32 first_packet, u32 packet_count) const noexcept {
  for (u32 k = first_packet; k < packet_count; ++k) {
    const u8* packet = PacketAt(buffer_address, k);
    if (packet && FirstFrameOffset(packet) <= kNoFrameStart) {
      return k * kPacketBits + FirstFrameOffset(packet) + kHeaderBits;
    }
  }
  return kHeaderBits;
}

// A packet number past the end of the current buffer means the first packet of the other one,
// however far past it lies. That lets a frame continue across the two buffers.
const u8* XMAContext::GetPacketAddress(const XMAContextRecord& record, u32 packet, u32 packet_count) const noexcept {
  if (packet < packet_count) return PacketAt(CurrentAddress(record), packet);
  if (!OtherValid(record)) return nullptr;
  const u32 other = record.current_buffer() ? record.input_buffer_0_ptr() : record.input_buffer_1_ptr();
  if (other == 0) {
    log::Write(g_apu_log, log::kError, "XMAContext {}: Buffer marked valid but has null pointer!", index_);
    return nullptr;
  }
  return PacketAt(other, 0);
}

// DecodeFrame calls this after decoding the frame at the loop end, so that frame is still heard
// before the jump. Both ends are raised to 32, since no frame can start inside a header.
void XMAContext::ApplyLoop(XMAContextRecord& record) noexcept {
  const u32 loop_end = std::max(kHeaderBits, record.loop_end());
  if (record.loop_count() == 0 || record.input_buffer_read_offset() != loop_end) return;
  const u32 start = std::max(kHeaderBits, record.loop_start());
  AudioDump::WriteEvent(record_address_, "loop start=%u end=%u count=%u sub_end=%u sub_skip=%u", start, loop_end,
                        record.loop_count(), record.loop_subframe_end(), record.loop_subframe_skip());
  record.set_input_buffer_read_offset(start);
  loop_jumped_ = 1;
  // A count of 255 is never decremented, so such a loop runs until the title changes the record.
  if (record.loop_count() != 255) record.set_loop_count(record.loop_count() - 1);
}

void XMAContext::ConvertToPcm16(bool stereo, u8* destination) const noexcept {
  ConvertToPcm16(stereo, destination, destination + (kHeadSampleFrames * 2 << stereo));
}

// Head and tail are separate destinations so that a frame can be split across two shaping regions
// without another copy. A sample frame takes 2 bytes in mono and 4 in stereo.
void XMAContext::ConvertToPcm16(bool stereo, u8* head, u8* tail) const noexcept {
  const u32 channels = stereo ? 2 : 1;
  const int frame_channels = frame_ ? frame_->ch_layout.nb_channels : 0;
  const u32 samples = frame_ ? static_cast<u32>(std::clamp(frame_->nb_samples, 0, int{kSamplesPerFrame})) : 0;
  // The fast path needs a full frame with enough channels, as it reads every plane to the end. A
  // mono frame for a stereo context takes the slow path, which leaves the right channel silent.
  if (samples == kSamplesPerFrame && frame_channels >= static_cast<int>(channels)) {
    const auto* left = reinterpret_cast<const float*>(frame_->extended_data[0]);
    const auto* right = stereo ? reinterpret_cast<const float*>(frame_->extended_data[1]) : nullptr;
    ConvertSamplesToPcm16(left, right, kHeadSampleFrames, head);
    ConvertSamplesToPcm16(left + kHeadSampleFrames, right ? right + kHeadSampleFrames : nullptr,
                          kSamplesPerFrame - kHeadSampleFrames, tail);
    return;
  }
  // A short or missing frame: what it has, zeros after.
  const u32 stride = channels * 2;
  for (u32 c = 0; c < channels; ++c) {
    const float* plane = static_cast<int>(c) < frame_channels ? reinterpret_cast<const float*>(frame_->extended_data[c])
                                                              : nullptr;
    for (u32 i = 0; i < kSamplesPerFrame; ++i) {
      // Channels are interleaved: in stereo, sample i of the right channel lies at i * 4 + 2.
      u8* out = (i < kHeadSampleFrames ? head + i * stride : tail + (i - kHeadSampleFrames) * stride) + c * 2;
      const u16 value = static_cast<u16>(plane && i < samples ? ToPcm16(plane[i]) : 0);
      out[0] = static_cast<u8>(value >> 8);
      out[1] = static_cast<u8>(value);
    }
  }
}

// Output runs one frame behind the input: a block group becomes ready only when the next frame
// supplies its second part. The limit and skip worked out here are therefore kept and applied at
// the next call, together with the tail they belong to. The first frame after a break stages
// nothing.
void XMAContext::EmitCarriedOutput(const XMAContextRecord& record, bool at_loop_end) noexcept {
  const u32 stereo = record.is_stereo();
  const u32 n = stereo ? 8 : 4;
  // Subframes become blocks by doubling in stereo: a loop end at subframe 2 gives a limit of 3
  // blocks in mono and 6 in stereo.
  const u8 limit = static_cast<u8>(at_loop_end ? (record.loop_subframe_end() + 1) << stereo : 0);
  const u8 skip = static_cast<u8>(loop_jumped_ ? record.loop_subframe_skip() << stereo : 0);
  loop_jumped_ = 0;
  // The previous frame's tail and this frame's head already lie together in the carry region.
  if (carry_valid_) {
    staged_region_ = carry_region_;
    block_limit_ = next_limit_;
    // Pending blocks count from the end of the region, so leaving out the first ones is done by a
    // smaller count: a skip of 4 in stereo leaves 8 - 4 = 4. A skip above n leaves none rather
    // than wrapping.
    pending_blocks_ = static_cast<u8>(next_skip_ > n ? 0 : n - next_skip_);
  }
  carry_region_ ^= 1;  // where this frame's tail went
  carry_valid_ = 1;
  next_limit_ = limit;
  next_skip_ = skip;
}

// Once samples are cut, frames no longer fill whole blocks, so the PCM is queued in trim_buffer
// and leaves it in 256-byte units. A skip of -1 means none and clamps to 0; skips that together
// cover the frame add nothing.
void XMAContext::EmitTrimmedOutput(const XMAContextRecord& record, int start_skip, int end_skip) noexcept {
  const u32 stereo = record.is_stereo();
  const u32 n = stereo ? 8 : 4;
  const u32 frame_bytes = 2u << stereo;
  const u32 s = static_cast<u32>(std::clamp(start_skip, 0, int{kSamplesPerFrame}));
  const u32 e = static_cast<u32>(std::clamp(end_skip, 0, int{kSamplesPerFrame}));
  if (s + e < kSamplesPerFrame) {
    const u32 bytes = std::min<u32>((kSamplesPerFrame - s - e) * frame_bytes, sizeof(work_->trim_buffer) - trim_bytes_);
    std::memcpy(work_->trim_buffer + trim_bytes_, work_->shaping[kTrimPcmRegion] + s * frame_bytes, bytes);
    trim_bytes_ += bytes;
  }
  // With an end skip and no other valid buffer, no later frame is at hand to fill the last block,
  // so zeros complete it: 300 bytes become 512.
  if (end_skip >= 0 && !OtherValid(record)) {
    const u32 padded = std::min<u32>((trim_bytes_ + kBlockBytes - 1) / kBlockBytes * kBlockBytes, sizeof(work_->trim_buffer));
    std::memset(work_->trim_buffer + trim_bytes_, 0, padded - trim_bytes_);
    trim_bytes_ = padded;
  }
  // At most one frame's worth of blocks leaves per call, placed against the end of the region as
  // the pending count expects. With 700 bytes queued in mono, k is 2: they go to blocks 2 and 3,
  // and the remaining 188 bytes move to the front.
  const u32 k = std::min(n, trim_bytes_ / kBlockBytes);
  if (k > 0) {
    std::memcpy(work_->shaping[kTrimPcmRegion ^ 1] + (n - k) * kBlockBytes, work_->trim_buffer, k * kBlockBytes);
    trim_bytes_ -= k * kBlockBytes;
    std::memmove(work_->trim_buffer, work_->trim_buffer + k * kBlockBytes, trim_bytes_);
  }
  staged_region_ = kTrimPcmRegion ^ 1;
  pending_blocks_ = static_cast<u8>(k);
  block_limit_ = 0;
}

void XMAContext::DecodeFrame(XMAContextRecord& record) {
  if (!record.input_buffer_0_valid() && !record.input_buffer_1_valid()) return;
  // Staged blocks must be taken before another frame is decoded, or its output would replace them.
  if (pending_blocks_ != 0) return;
  if (!EnsureWorkBuffers()) return;
  // Only a step that follows straight on from the previous one resumes its walk.
  const ChainResume resume = std::exchange(chain_resume_, ChainResume{});
  ChainResume next_resume;
  if (!CurrentValid(record)) {
    SwitchBuffer(record);
    if (!CurrentValid(record)) return;
  }
  // Taken before the offset is adjusted below, because the loop end is compared with the offset
  // the record came in with.
  const bool at_loop_end =
      record.loop_count() != 0 && record.input_buffer_read_offset() == std::max(kHeaderBits, record.loop_end());
  if (record.output_buffer_block_count() == 0) {
    log::Write(g_apu_log, log::kError, "XMAContext {}: Received 0 for output_buffer_block_count!", index_);
    return;
  }
  if (record.input_buffer_read_offset() < kHeaderBits) record.set_input_buffer_read_offset(kHeaderBits);
  const u32 packet_count = CurrentPacketCount(record);
  const u32 buffer = CurrentAddress(record);
  if (record.input_buffer_read_offset() >= packet_count * kPacketBits) {
    log::Write(g_apu_log, log::kError, "XMAContext {}: Invalid packet index, input read offset {}", index_,
               record.input_buffer_read_offset());
    return;
  }

  // A packet is 16384 bits, so the upper part of the offset is the packet number and the low 14
  // bits the position: 32840 gives p = 2 and u = 72.
  const u32 p = record.input_buffer_read_offset() >> 14;
  const u8* packet = PacketAt(buffer, p);
  if (!packet) {
    // A packet outside the physical view counts as missing: the buffer ends here.
    FinishCurrentBuffer(record);
    return;
  }
  u32 u = record.input_buffer_read_offset() & 0x3FFFu;
  const u32 first_frame = FirstFrameOffset(packet) + kHeaderBits;
  // Bits before the first frame start belong to a frame begun in an earlier packet, so decoding
  // cannot begin among them.
  if (u < first_frame) {
    if (first_frame - kHeaderBits > kNoFrameStart) {
      // Nothing starts in this packet: the next packet of the buffer with a frame start, if any.
      const u32 next = FindNextFrameStart(buffer, p + 1, packet_count);
      if (next != kHeaderBits) {
        record.set_input_buffer_read_offset(next);
      } else {
        FinishCurrentBuffer(record);
      }
      return;
    }
    record.set_input_buffer_read_offset(p * kPacketBits + first_frame);
    u = first_frame;
  }

  // A skip of 255 is not taken as a distance: nothing is decoded here, and the search goes on from
  // the very next packet.
  if (PacketSkip(packet) == 255) {
    const u32 next = FindNextFrameStart(buffer, p + 1, packet_count);
    if (next != kHeaderBits) {
      record.set_input_buffer_read_offset(next);
    } else {
      FinishCurrentBuffer(record);
    }
    return;
  }

  const PacketFrames scan = ScanForStep(packet, u, resume, next_resume);
  // The stream's next packet, past those to be skipped: p = 3 with a skip of 2 gives 6.
  const u32 next = p + PacketSkip(packet) + 1;
  u32 length = scan.length;
  // Whether the join buffer's second half holds the following packet's payload in this step.
  bool joined = false;
  // No length could be read within the packet, typically because the field is cut by its end.
  // Joining the two payloads without their headers makes the field contiguous, and positions then
  // shift down by 32 bits.
  if (length == 0) {
    const u8* following = GetPacketAddress(record, next, packet_count);
    if (!following) {
      FinishCurrentBuffer(record);
      return;
    }
    std::memcpy(work_->join_buffer, packet + 4, kPayloadBytes);
    std::memcpy(work_->join_buffer + kPayloadBytes, following + 4, kPayloadBytes);
    joined = true;
    memory::BitStream joined(work_->join_buffer, sizeof(work_->join_buffer) * 8);
    joined.SetOffset(u - kHeaderBits);
    length = static_cast<u32>(joined.Peek(15));
    if (length == kEndOfStream) {
      record.set_error_status(kErrorStatusStreamEnd);
      return;
    }
  }
  // The joined payloads hold 32704 bits; a longer frame cannot be whole, and ends the stream.
  if (u - kHeaderBits + length > sizeof(work_->join_buffer) * 8) {
    record.set_error_status(kErrorStatusStreamEnd);
    return;
  }

  const u32 avail = kPacketBits - u;
  const u32 copied = std::min(length, avail);
  // `avail` is at least 1, as `u` is below 16384, so this is reached only when the joined payloads
  // gave a length of 0 too.
  if (copied == 0) {
    log::Write(g_apu_log, log::kError, "XMAContext {}: There are no bits to copy!", index_);
    FinishCurrentBuffer(record);
    return;
  }
  // The test for 0 comes first because count - 1 would not name a frame then. Only the last frame
  // of a packet may draw on the following packet.
  const bool last = scan.count == 0 || scan.index == scan.count - 1;
  if (last && avail < length) {
    const u8* following = GetPacketAddress(record, next, packet_count);
    if (!following) {
      record.set_error_status(kErrorStatusStreamEnd);
      return;
    }
    std::memcpy(work_->join_buffer + kPayloadBytes, following + 4, kPayloadBytes);
    joined = true;
  }
  // The frame packet: the frame's bits at their position within the byte, zero bits around them
  // and zeroed padding after. Only the two end bytes need clearing first, as the copy keeps their
  // other bits.
  const u32 s = u % 8;
  const u32 frame_bytes = (s + length + 7) / 8;
  work_->frame_packet[1] = 0;
  work_->frame_packet[frame_bytes] = 0;
  if (u + length <= kPacketBits) {
    // The frame ends in its packet: copied straight from it.
    memory::BitStream bits(packet, kPacketBits);
    bits.SetOffset(u);
    bits.Copy(work_->frame_packet + 1, length);
  } else {
    std::memcpy(work_->join_buffer, packet + 4, kPayloadBytes);
    // A frame that runs past its packet although more frames follow in it reads zeros there.
    if (!joined) std::memset(work_->join_buffer + kPayloadBytes, 0, kPayloadBytes);
    memory::BitStream bits(work_->join_buffer, sizeof(work_->join_buffer) * 8);
    // Dropping the header removes four whole bytes, so the position within the byte, and with it
    // `s`, stays the same.
    bits.SetOffset(u - kHeaderBits);
    bits.Copy(work_->frame_packet + 1, length);
  }
  std::memset(work_->frame_packet + 1 + frame_bytes, 0, AV_INPUT_BUFFER_PADDING_SIZE);

  // On 1 the held tail and queued bytes are dropped, since they belong to the output before the
  // change. This is also where a context leaves trim mode, and it must precede the decode.
  if (ReinitCodec(record.sample_rate(), record.is_stereo()) == 1) {
    carry_valid_ = 0;
    trim_mode_ = 0;
    trim_bytes_ = 0;
  }
  // The top three bits give the unused bits before the frame, the next three those after it. For s
  // = 3 and length = 500, 503 bits leave 1 spare in 63 bytes: 3 << 5 | 1 << 2 = 100.
  work_->frame_packet[0] = static_cast<u8>(s << 5 | ((0u - (length + s)) & 7u) << 2);
  bool decoded = false;
  if (packet_) {
    packet_->data = work_->frame_packet;
    packet_->size = static_cast<int>(1 + frame_bytes);
    decoded = DecodePacket();
  }
  // The next frame must not be joined to a tail from before the gap. The read offset still moves
  // on below, so a bad frame is passed over and not retried.
  if (!decoded) {
    carry_valid_ = 0;
  } else {
    int start = -1;
    int end = -1;
    XMAFramesGetSkip(codec_context_, &start, &end);
    if (start >= 0 || end >= 0) {
      AudioDump::WriteEvent(record_address_, "skip start=%d end=%d carry=%d trim=%d", start, end, int{carry_valid_},
                            int{trim_mode_});
    }
    bool trimmed = trim_mode_ != 0;
    // Trimming begins only where output begins, with no tail carried, and only when the decoder
    // reports a start skip outside a loop. Later frames then stay trimmed through trim_mode_, even
    // without skips of their own.
    if (!trimmed && !carry_valid_ && start >= 0 && record.loop_count() == 0 && IsXmaTrimEnabled()) {
      trim_mode_ = 1;
      trim_bytes_ = 0;
      trimmed = true;
    }
    const u32 stereo = record.is_stereo();
    if (trimmed) {
      ConvertToPcm16(stereo != 0, work_->shaping[kTrimPcmRegion]);
      EmitTrimmedOutput(record, start, end);
    } else {
      // The head goes behind the previous frame's tail, the tail to the start of the other region.
      ConvertToPcm16(stereo != 0, work_->shaping[carry_region_] + (kTailSampleFrames * 2 << stereo),
                     work_->shaping[carry_region_ ^ 1]);
      EmitCarriedOutput(record, at_loop_end);
    }
  }

  // Move on to the stream's next frame.
  if (at_loop_end) {
    ApplyLoop(record);
    return;
  }
  if (!last) {
    const u32 offset = record.input_buffer_read_offset();
    // The following frame begins right behind this one: from 32840, a 500-bit frame leads to 2 *
    // 16384 + 572 = 33340.
    record.set_input_buffer_read_offset(p * kPacketBits + ((offset + copied) & 0x3FFFu));
    // The next step of the pass, when it starts at the frame that follows on the chain, needs no
    // new walk of the packet.
    chain_resume_ = next_resume;
    return;
  }
  // The search starts at the stream's next packet, whose first-frame field already points behind
  // any bits that completed this frame.
  const u32 following = FindNextFrameStart(buffer, next, packet_count);
  if (following != kHeaderBits) {
    record.set_input_buffer_read_offset(following);
    return;
  }
  FinishCurrentBuffer(record);
  if (!CurrentValid(record)) return;
  // The new buffer may open with the rest of the frame just decoded, so its header decides where
  // to start, not bit 32.
  const u8* first = PacketAt(CurrentAddress(record), 0);
  if (first && FirstFrameOffset(first) <= kNoFrameStart) {
    record.set_input_buffer_read_offset(FirstFrameOffset(first) + kHeaderBits);
    return;
  }
  // The bit must be cleared before the index flips, because the helper acts on whichever buffer is
  // current.
  ClearCurrentValid(record);
  record.set_current_buffer(record.current_buffer() ^ 1u);
}

}  // namespace kiv::apu
