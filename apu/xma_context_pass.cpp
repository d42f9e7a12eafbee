// One pass of work over an XMA context: frame steps while the title's output ring has room, the
// staged blocks written into the ring, and the decoder's fields merged back into the guest record.
#include <algorithm>

#include "apu/audio_dump.h"
#include "apu/xma_context.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/guest_range.h"

namespace kiv::apu {

namespace {

// What a frame step may change; a step that changes none of it makes no progress.
struct StepState {
  u32 read_offset;
  u32 current_buffer;
  u32 valid_bits;
  u32 error_status;
  u8 pending_blocks;

  static StepState Of(const XMAContextRecord& r, u8 pending) noexcept {
    return {r.input_buffer_read_offset(), r.current_buffer(),
            r.input_buffer_0_valid() | r.input_buffer_1_valid() << 1 | r.output_buffer_valid() << 2, r.error_status(),
            pending};
  }
  bool operator==(const StepState&) const = default;
};

}  // namespace

bool XMAContext::Work() {
  if (!IsAllocated() || !IsEnabled()) return false;
  std::lock_guard lock(mutex_);
  enabled_.store(0, std::memory_order_release);

  XMAContextRecord record = LoadRecord();
  const XMAContextRecord snapshot = record;
  if (!record.output_buffer_valid()) return true;

  // The ring; one outside the physical view, or of no blocks, has no room.
  const u32 capacity = record.output_buffer_block_count() * kBlockBytes;
  u8* ring_base = nullptr;
  if (capacity != 0) {
    auto ring_bytes = kernel::CheckPhysicalRange(*space_, record.output_buffer_ptr(), capacity,
                                                 kernel::GuestAccess::kWrite);
    if (ring_bytes) ring_base = ring_bytes->data();
  }
  memory::RingBuffer ring(ring_base, ring_base ? capacity : 0);
  u32 read = 0;
  if (ring_base) {
    read = record.output_buffer_read_offset() * kBlockBytes % capacity;
    ring.set_write_offset(record.output_buffer_write_offset() * kBlockBytes % capacity);
    const u32 write = static_cast<u32>(ring.write_offset());
    const u32 free_bytes = read == write ? capacity : read > write ? read - write : read - write + capacity;
    free_blocks_ = static_cast<s32>(free_bytes / kBlockBytes);
  } else {
    free_blocks_ = 0;
  }

  const auto write_offset_blocks = [&] { return static_cast<u32>(ring.write_offset() / kBlockBytes); };
  if (record.input_buffer_0_packet_count() == 0 && record.input_buffer_1_packet_count() == 0) {
    if (pending_blocks_ != 0 && ring_base) {
      WriteSubframes(record, ring);
      record.set_output_buffer_write_offset(write_offset_blocks());
      StoreRecord(record, snapshot);
    }
    return true;
  }

  const s32 need = static_cast<s32>(std::max(1u, record.subframe_decode_count()) + record.output_block_reserve());
  if (need > free_blocks_) {
    StoreRecord(record, snapshot);
    return true;
  }

  u64 blocks_written = 0;
  bool moved_back = false;
  u64 blocks_at_move_back = 0;
  while (free_blocks_ >= need) {
    const StepState before = StepState::Of(record, pending_blocks_);
    DecodeFrame(record);
    if (step_hook_) step_hook_(step_hook_data_);
    blocks_written += WriteSubframes(record, ring);
    if (!record.input_buffer_0_valid() && !record.input_buffer_1_valid()) break;
    if (record.error_status() == 4) break;
    const StepState after = StepState::Of(record, pending_blocks_);
    if (after == before) break;  // the step changed nothing: a later pass resumes here
    // A backward move within the buffer (a loop jump) with nothing written since the last one would
    // go round for ever.
    if (after.current_buffer == before.current_buffer && after.read_offset < before.read_offset) {
      if (moved_back && blocks_written == blocks_at_move_back) break;
      moved_back = true;
      blocks_at_move_back = blocks_written;
    }
  }

  record.set_output_buffer_write_offset(write_offset_blocks());
  if (blocks_written != 0 && ring.write_offset() == read) record.set_output_buffer_valid(0);
  StoreRecord(record, snapshot);
  return true;
}

u32 XMAContext::WriteSubframes(const XMAContextRecord& record, memory::RingBuffer& ring) {
  if (pending_blocks_ == 0) return 0;
  const u32 n = record.is_stereo() ? 8 : 4;
  const u32 first = n - std::min<u32>(pending_blocks_, n);
  const s32 reserve = static_cast<s32>(record.output_block_reserve());
  if (block_limit_ != 0 && first >= block_limit_) {
    // The loop's limit cuts the frame here: the rest is dropped and the frame counts as complete.
    free_blocks_ -= reserve;
    pending_blocks_ = 0;
    block_limit_ = 0;
    return 0;
  }
  u32 count = std::min<u32>(pending_blocks_, std::max(1u, record.subframe_decode_count()));
  if (block_limit_ != 0) count = std::min<u32>(count, block_limit_ - first);
  ring.Write(StagedBlock(first), count * kBlockBytes);
  AudioDump::WritePcm(record_address_, StagedBlock(first), count * kBlockBytes);
  free_blocks_ -= static_cast<s32>(count);
  if (count == pending_blocks_) free_blocks_ -= reserve;
  pending_blocks_ = static_cast<u8>(pending_blocks_ - count);
  return count;
}

void XMAContext::StoreRecord(const XMAContextRecord& working, const XMAContextRecord& snapshot) const noexcept {
  XMAContextRecord fresh = LoadRecord();
  fresh.set_loop_count(working.loop_count());
  fresh.set_output_buffer_write_offset(working.output_buffer_write_offset());
  fresh.set_input_buffer_read_offset(working.input_buffer_read_offset());
  fresh.set_error_status(working.error_status());
  fresh.set_current_buffer(working.current_buffer());
  // The decoder only clears valid bits; one the title set during the pass stays set.
  if (snapshot.input_buffer_0_valid() && !working.input_buffer_0_valid()) fresh.set_input_buffer_0_valid(0);
  if (snapshot.input_buffer_1_valid() && !working.input_buffer_1_valid()) fresh.set_input_buffer_1_valid(0);
  if (snapshot.output_buffer_valid() && !working.output_buffer_valid()) fresh.set_output_buffer_valid(0);
  StoreRecord(fresh);
}

}  // namespace kiv::apu
