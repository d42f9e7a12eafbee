#pragma once
// The host object behind one XMA context of the decoder block: its guest record, its FFmpeg
// decoder objects and the control operations that the Kick, Lock and Clear registers and the
// context allocation use. Frame stepping and the pass over the output ring build on it.
#include <atomic>
#include <memory>
#include <mutex>
#include <span>

#include "apu/ffmpeg.h"
#include "apu/xma_codec_factory.h"
#include "apu/xma_context_record.h"
#include "base/memory/ring_buffer.h"
#include "base/types.h"

namespace kiv::kernel {
class GuestAddressSpace;
}

namespace kiv::apu {

// Whether trim shaping may be chosen: false exactly when KIV_XMA_TRIM is "0"; read once per process.
bool IsXmaTrimEnabled() noexcept;
bool ReadXmaTrimSetting() noexcept;

class XMAContext {
 public:
  static constexpr u32 kBlockBytes = 256;
  static constexpr u32 kSamplesPerFrame = 512;
  // Carry shaping emits a frame's first 192 sample frames (its head) behind the previous frame's
  // last 320 (its tail).
  static constexpr u32 kHeadSampleFrames = 192;
  static constexpr u32 kTailSampleFrames = kSamplesPerFrame - kHeadSampleFrames;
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

  // One pass: takes the one-shot enable, decodes frames while the output ring has room and writes
  // back the fields the decoder owns. True when the context was allocated and enabled.
  bool Work();

  // The frames that start in one packet, seen from bit offset `u`: how many, which of them starts
  // at `u` and its length in bits (0 when none is readable there).
  struct PacketFrames {
    u8 count = 0;
    u8 index = 0;
    u32 length = 0;
  };
  static PacketFrames ScanPacketFrames(const u8* packet, u32 u) noexcept;

  // The decoded frame as 512 big-endian 16-bit sample frames (left, right pairs when stereo).
  void ConvertToPcm16(bool stereo, u8* destination) const noexcept;
  // The same with the head's sample frames at `head` and the tail's at `tail`.
  void ConvertToPcm16(bool stereo, u8* head, u8* tail) const noexcept;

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

  // A packet's frame chain as a scan walks it: the frames on it, and the place of the scan's
  // offset among them.
  struct ChainWalk {
    static constexpr u32 kNotOnChain = ~0u;
    u32 frames = 0;
    u32 index = kNotOnChain;
  };
  // Where a step's packet chain goes on after the frame the step decoded.
  struct ChainResume {
    const u8* packet = nullptr;
    u32 header = 0;  // the packet's header word as the walk saw it
    u32 offset = 0;
    u32 index = 0;
    u32 frames = 0;
    u8 count = 0;  // the packet's scan count
  };
  static PacketFrames WalkPacketFrames(const u8* packet, u32 u, ChainWalk& walk) noexcept;
  // ScanPacketFrames for a frame step: a step that starts where the previous step's frame ended
  // in the same packet takes the previous walk's figures instead of walking the chain again. A
  // title rewrites a buffer only while it is not being decoded (the decoder thread may read it at
  // any moment), and a refilled packet shows a new header, so the walk stands until R moves
  // elsewhere, the packet's header changes or the context is reset.
  static PacketFrames ScanForStep(const u8* packet, u32 u, const ChainResume& resume, ChainResume& next) noexcept;

  // Frame stepping (xma_frame_step.cpp); the caller holds `mutex_`.
  void DecodeFrame(XMAContextRecord& record);
  u32 FindNextFrameStart(u32 buffer_address, u32 first_packet, u32 packet_count) const noexcept;
  const u8* GetPacketAddress(const XMAContextRecord& record, u32 packet, u32 packet_count) const noexcept;
  void ApplyLoop(XMAContextRecord& record) noexcept;
  void EmitTrimmedOutput(const XMAContextRecord& record, int start_skip, int end_skip) noexcept;
  void EmitCarriedOutput(const XMAContextRecord& record, bool at_loop_end) noexcept;
  // Packet `packet` of the input buffer at `buffer_address`, or null outside the physical view.
  const u8* PacketAt(u32 buffer_address, u32 packet) const noexcept;

  // The pass over the output ring (xma_context_pass.cpp); the caller holds `mutex_`.
  // Writes staged blocks into the ring; the number written.
  u32 WriteSubframes(const XMAContextRecord& record, memory::RingBuffer& ring);
  void StoreRecord(const XMAContextRecord& working, const XMAContextRecord& snapshot) const noexcept;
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
  // The frame step's working bytes, made when the context first decodes: a launch sets up all 320
  // contexts and a title decodes on a few, so the rest never carry (or zero) them.
  struct WorkBuffers {
    u8 join_buffer[4088];
    // FFmpeg's readers may read past a packet's end, so its padding follows the frame bytes.
    u8 frame_packet[kFramePacketBytes + AV_INPUT_BUFFER_PADDING_SIZE];
    // Carry shaping copies nothing: two regions take turns. A frame converts its head behind the
    // previous frame's tail, so that region holds the n blocks it stages, and its own tail to the
    // start of the other region, where the next frame's head will follow it. Trim shaping converts
    // into one region and stages in the other.
    u8 shaping[2][2048];
    u8 trim_buffer[2305];
  };
  // Makes the working bytes, zeroed, if they are not there yet; false (logged) when memory runs out.
  bool EnsureWorkBuffers() noexcept;
  std::unique_ptr<WorkBuffers> work_;
  static constexpr u32 kTrimPcmRegion = 1;
  u8 carry_region_ = 0;   // the region that starts with the last carried frame's tail
  u8 staged_region_ = 0;  // the region of the staged blocks
  const u8* StagedBlock(u32 block) const noexcept { return work_->shaping[staged_region_] + block * kBlockBytes; }
  s32 free_blocks_ = 0;
  u8 pending_blocks_ = 0;
  u8 block_limit_ = 0;
  u8 loop_jumped_ = 0;
  u8 carry_valid_ = 0;
  u8 next_limit_ = 0;
  u8 next_skip_ = 0;
  u8 trim_mode_ = 0;
  u32 trim_bytes_ = 0;
  // Set by a step whose frame was not its packet's last, for the step after it.
  ChainResume chain_resume_;
  // Tests change the guest record in the middle of a pass through this, called after each frame step.
  void (*step_hook_)(void*) = nullptr;
  void* step_hook_data_ = nullptr;
};

}  // namespace kiv::apu
