#pragma once
// The host object behind one XMA context of the decoder block: its guest record, its FFmpeg
// decoder objects and the control operations that the Kick, Lock and Clear registers and the
// context allocation use. Frame stepping and the pass over the output ring build on it.
#include <atomic>
#include <mutex>
#include <span>

#include "apu/ffmpeg.h"
#include "apu/xma_codec_factory.h"
#include "apu/xma_context_record.h"
#include "base/types.h"

namespace kiv::kernel {
class GuestAddressSpace;
}

namespace kiv::apu {

class XMAContext {
 public:
  static constexpr u32 kBlockBytes = 256;
  static constexpr u32 kSamplesPerFrame = 512;
  static constexpr u32 kPacketBufferBytes = 0x20000;
  static constexpr u32 kFramePacketBytes = 4097;
  static constexpr u32 kRates[4] = {24000, 32000, 44100, 48000};

  explicit XMAContext(const XMACodecFactory& factory = DefaultXMACodecFactory()) noexcept : factory_(&factory) {}
  XMAContext(const XMAContext&) = delete;
  XMAContext& operator=(const XMAContext&) = delete;
  ~XMAContext();

  // Makes the FFmpeg objects; 0 on success, 1 when one of them was not made (the reason logged).
  // The codec is opened by the first frame, through ReinitCodec.
  u32 Setup(u32 index, kernel::GuestAddressSpace* space, u32 record_address);

  void Enable();
  void Disable();
  // A Clear: zeroes the output ring, rewinds the record's positions and clears its valid bits, and
  // drops the host state so the next frame reopens the codec.
  void Reset();
  // Back to the allocation pool: the host state reset and a zeroed record.
  void Release();
  // With `try_only`, whether no pass holds the context right now; else waits for the pass in
  // progress and returns true.
  bool WaitIdle(bool try_only);

  // (Re)opens the codec for the rate index and channel flag: 1 reopened, 0 unchanged, -1 failed.
  int ReinitCodec(u32 rate_index, u32 stereo);
  // Sends the prepared packet and receives its frame: true when a frame came out.
  bool DecodePacket();
  // Copies one frame packet into `frame_packet` and points the packet at it.
  void LoadFramePacket(std::span<const u8> bytes) noexcept;

  bool IsAllocated() const noexcept { return allocated_.load(std::memory_order_acquire) != 0; }
  void SetAllocated() noexcept { allocated_.store(1, std::memory_order_release); }
  bool IsEnabled() const noexcept { return enabled_.load(std::memory_order_acquire) != 0; }
  u32 GetIndex() const noexcept { return index_; }
  u32 GetRecordAddress() const noexcept { return record_address_; }
  const AVFrame* GetFrame() const noexcept { return frame_; }
  AVCodecContext* GetCodecContext() const noexcept { return codec_context_; }

 private:
  friend struct XMAContextTesting;

  XMAContextRecord LoadRecord() const noexcept;
  void StoreRecord(const XMAContextRecord& record) const noexcept;
  // The host state that a reset and a release drop; the caller holds `mutex_`.
  void ResetHostState() noexcept;

  const XMACodecFactory* factory_;

  kernel::GuestAddressSpace* space_ = nullptr;
  u32 index_ = 0;
  u32 record_address_ = 0;
  std::mutex mutex_;
  std::atomic<u8> allocated_{0};
  std::atomic<u8> enabled_{0};
  AVPacket* packet_ = nullptr;
  const AVCodec* codec_ = nullptr;
  AVCodecContext* codec_context_ = nullptr;
  AVFrame* frame_ = nullptr;
  [[maybe_unused]] u8 join_buffer_[4088] = {};
  // FFmpeg's readers may read past a packet's end, so its padding follows the frame bytes.
  u8 frame_packet_[kFramePacketBytes + AV_INPUT_BUFFER_PADDING_SIZE] = {};
  u8 staging_[8][kBlockBytes] = {};
  u8 pcm_[2048] = {};
  u8 tail_[2048] = {};
  [[maybe_unused]] s32 free_blocks_ = 0;
  u8 pending_blocks_ = 0;
  u8 block_limit_ = 0;
  u8 loop_jumped_ = 0;
  u8 carry_valid_ = 0;
  u8 next_limit_ = 0;
  u8 next_skip_ = 0;
  u8 trim_mode_ = 0;
  [[maybe_unused]] u8 trim_buffer_[2305] = {};
  u32 trim_bytes_ = 0;
};

}  // namespace kiv::apu
