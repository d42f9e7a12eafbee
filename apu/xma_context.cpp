#include "apu/xma_context.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "apu/audio_dump.h"
#include "base/log.h"
#include "kernel/log_categories.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/guest_range.h"

namespace kiv::apu {

using kernel::g_apu_log;

namespace {

// Every context's packet holds a reference to this one buffer. It only makes the packets
// reference-counted, so that a send reads the context's frame copy in place; nothing reads or
// writes the buffer itself, and one serves the 320 contexts of every launch.
AVBufferRef* SharedPacketBuffer() {
  static AVBufferRef* const buffer = av_buffer_alloc(XMAContext::kPacketBufferBytes);
  return buffer;
}

}  // namespace

XMAContext::~XMAContext() {
  avcodec_free_context(&codec_context_);
  av_frame_free(&frame_);
  av_packet_free(&packet_);  // drops its buffer reference too
}

u32 XMAContext::Setup(u32 index, kernel::GuestAddressSpace* space, u32 record_address) {
  index_ = index;
  space_ = space;
  record_address_ = record_address;

  packet_ = av_packet_alloc();
  AVBufferRef* const shared = SharedPacketBuffer();
  if (packet_ && shared) {
    packet_->buf = av_buffer_ref(shared);
    if (packet_->buf) {
      packet_->data = packet_->buf->data;
      packet_->size = static_cast<int>(kPacketBufferBytes);
    }
  }
  if (!packet_ || !packet_->buf) {
    log::Write(g_apu_log, log::kError, "XMAContext {}: Couldn't allocate packet", index_);
    return 1;
  }
  codec_ = factory_->find_decoder(AV_CODEC_ID_XMAFRAMES);
  if (!codec_) {
    log::Write(g_apu_log, log::kError, "XMAContext {}: Codec not found", index_);
    return 1;
  }
  // The context starts without the decoder's private state (hundreds of KiB, times 320 contexts,
  // zeroed at every launch): the first frame replaces it with the codec's own in ReinitCodec.
  codec_context_ = factory_->alloc_context(nullptr);
  if (!codec_context_) {
    log::Write(g_apu_log, log::kError, "XMAContext {}: Couldn't allocate context", index_);
    return 1;
  }
  // Rate 0 matches no rate of the table, so the first frame opens the codec.
  av_channel_layout_uninit(&codec_context_->ch_layout);
  codec_context_->sample_rate = 0;
  frame_ = factory_->alloc_frame();
  if (!frame_) {
    log::Write(g_apu_log, log::kError, "XMAContext {}: Couldn't allocate frame", index_);
    return 1;
  }
  return 0;
}

void XMAContext::Enable() {
  AudioDump::WriteEvent(record_address_, "enable");
  std::lock_guard lock(mutex_);
  enabled_.store(1, std::memory_order_release);
}

void XMAContext::Disable() {
  AudioDump::WriteEvent(record_address_, "disable");
  std::lock_guard lock(mutex_);
  enabled_.store(0, std::memory_order_release);
}

void XMAContext::Reset() {
  std::lock_guard lock(mutex_);
  log::Write(g_apu_log, log::kProgress, "XMAContext: reset context {}", index_);
  XMAContextRecord record = LoadRecord();
  AudioDump::WriteEvent(record_address_, "reset");

  if (record.output_buffer_ptr() != 0 && record.output_buffer_block_count() != 0) {
    // A ring outside the physical view is left as it is; the rest of the reset still happens.
    auto ring = kernel::CheckPhysicalRange(*space_, record.output_buffer_ptr(),
                                           record.output_buffer_block_count() * kBlockBytes,
                                           kernel::GuestAccess::kWrite);
    if (ring) std::ranges::fill(*ring, u8{0});
  }

  record.set_output_buffer_valid(0);
  record.set_input_buffer_0_valid(0);
  record.set_input_buffer_1_valid(0);
  record.set_output_buffer_write_offset(0);
  record.set_output_buffer_read_offset(0);
  record.set_input_buffer_read_offset(32);

  ResetHostState();
  StoreRecord(record);
}

void XMAContext::Release() {
  std::lock_guard lock(mutex_);
  allocated_.store(0, std::memory_order_release);
  ResetHostState();
  StoreRecord(XMAContextRecord{});
}

bool XMAContext::WaitIdle(bool try_only) {
  if (try_only) {
    if (!mutex_.try_lock()) return false;
    mutex_.unlock();
    return true;
  }
  std::lock_guard lock(mutex_);
  return true;
}

void XMAContext::ResetHostState() noexcept {
  if (codec_context_) {
    codec_context_->sample_rate = 0;
    av_channel_layout_uninit(&codec_context_->ch_layout);
  }
  trim_bytes_ = 0;
  chain_resume_ = ChainResume{};
  if (work_) std::memset(work_->shaping, 0, sizeof(work_->shaping));
  carry_region_ = 0;
  staged_region_ = 0;
  pending_blocks_ = 0;
  block_limit_ = 0;
  loop_jumped_ = 0;
  carry_valid_ = 0;
  next_limit_ = 0;
  next_skip_ = 0;
  trim_mode_ = 0;
}

int XMAContext::ReinitCodec(u32 rate_index, u32 stereo) {
  const int rate = static_cast<int>(kRates[std::min<u32>(rate_index, 3)]);
  const int channels = static_cast<int>(stereo) + 1;
  // A context whose objects were not made counts as rate 0 and no channels.
  const int old_rate = codec_context_ ? codec_context_->sample_rate : 0;
  const int old_channels = codec_context_ ? codec_context_->ch_layout.nb_channels : 0;
  if (old_rate == rate && old_channels == channels) return 0;

  log::Write(g_apu_log, log::kProgress, "XMAContext {}: Codec reinit, rate {} to {}, channels {} to {}", index_,
             old_rate, rate, old_channels, channels);
  AudioDump::WriteEvent(record_address_, "codec rate=%d ch=%u", rate, static_cast<unsigned>(channels));
  if (!codec_ || !frame_ || !packet_) return -1;

  avcodec_free_context(&codec_context_);
  codec_context_ = factory_->alloc_context(codec_);
  if (codec_context_) {
    codec_context_->sample_rate = rate;
    av_channel_layout_uninit(&codec_context_->ch_layout);
    av_channel_layout_default(&codec_context_->ch_layout, channels);
    codec_context_->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
    if (factory_->open(codec_context_, codec_) >= 0) return 1;
  }
  // The unopened context stays: its sends fail until a reset or another rate or channel count.
  log::Write(g_apu_log, log::kError, "XMAContext: Failed to reopen FFmpeg context");
  return -1;
}

bool XMAContext::DecodePacket() {
  if (!codec_context_ || !frame_ || !packet_) return false;
  const auto report = [this](const char* what, int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof(text));
    log::Write(g_apu_log, log::kError, "XMAContext {}: {}, {} ({})", index_, what, text, error);
  };
  int result = avcodec_send_packet(codec_context_, packet_);
  if (result < 0) {
    report("Error sending packet for decoding", result);
    return false;
  }
  result = avcodec_receive_frame(codec_context_, frame_);
  if (result == AVERROR(EAGAIN)) return false;
  if (result < 0) {
    report("Error during decoding", result);
    return false;
  }
  return true;
}

bool XMAContext::EnsureWorkBuffers() noexcept {
  if (work_) return true;
  work_.reset(new (std::nothrow) WorkBuffers());
  if (!work_) log::Write(g_apu_log, log::kError, "XMAContext {}: Couldn't allocate its working buffers", index_);
  return work_ != nullptr;
}

void XMAContext::LoadFramePacket(std::span<const u8> bytes) noexcept {
  if (!EnsureWorkBuffers()) return;
  const size_t size = std::min<size_t>(bytes.size(), kFramePacketBytes);
  if (size) std::memcpy(work_->frame_packet, bytes.data(), size);  // an empty span may carry a null pointer
  std::memset(work_->frame_packet + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  if (!packet_) return;
  packet_->data = work_->frame_packet;
  packet_->size = static_cast<int>(size);
}

XMAContextRecord XMAContext::LoadRecord() const noexcept {
  return XMAContextRecord::Load(space_->GetVirtualMembase() + record_address_);
}

void XMAContext::StoreRecord(const XMAContextRecord& record) const noexcept {
  record.Store(space_->GetVirtualMembase() + record_address_);
}

}  // namespace kiv::apu
