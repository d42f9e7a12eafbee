#pragma once
// A guest address space with an XMA context, its record, an output ring and two input buffers, and
// the packet streams the stepping and pass tests feed it.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <span>
#include <vector>

#include "apu/xma_context.h"
#include "kernel/memory/address_space.h"
#include "support/xma_frames.h"
#include "xma_context_testing.h"

namespace kiv::apu::xma_test {


constexpr u32 kStreamPacketBits = 16384;

// One packet: header fields and payload bits.
inline std::vector<u8> Packet(u32 frame_count, u32 first_offset, u32 metadata, u32 skip, const test::BitString& payload) {
  test::BitString bits;
  test::AppendBits(bits, frame_count, 6);
  test::AppendBits(bits, first_offset, 15);
  test::AppendBits(bits, metadata, 3);
  test::AppendBits(bits, skip, 8);
  bits.insert(bits.end(), payload.begin(), payload.end());
  std::vector<u8> bytes(2048, 0);
  for (size_t i = 0; i < bits.size() && i < 2048 * 8; ++i) bytes[i / 8] |= static_cast<u8>(bits[i] << (7 - i % 8));
  return bytes;
}

inline test::BitString Concat(std::initializer_list<test::BitString> parts) {
  test::BitString out;
  for (const test::BitString& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// XMA2 packets of one stream with every header's frame count trusted (metadata 1) and a packet skip.
inline std::vector<u8> StreamPackets(std::span<const test::BitString> frames, u32 skip = 0) {
  std::vector<u8> packets = test::Xma2Packets(frames);
  for (size_t at = 0; at < packets.size(); at += 2048) {
    packets[at + 2] = static_cast<u8>((packets[at + 2] & ~7u) | 1u);
    packets[at + 3] = static_cast<u8>(skip);
  }
  return packets;
}

class XmaStreamTest : public testing::Test {
 public:
  static constexpr u32 kInputBytes = 64 * 2048;

  void SetUp() override {
    ASSERT_TRUE(space_.Initialize());
    record_address_ = space_.SystemHeapAlloc(0x1000, 256, 2);
    ring_ = space_.SystemHeapAlloc(31 * 256, 256, 2);
    input_[0] = space_.SystemHeapAlloc(kInputBytes, 2048, 2);
    input_[1] = space_.SystemHeapAlloc(kInputBytes, 2048, 2);
    ASSERT_NE(input_[1], 0u);
    ASSERT_EQ(context_.Setup(0, &space_, record_address_), 0u);
    context_.SetAllocated();
  }
  u8* Host(u32 address) { return space_.GetVirtualMembase() + address; }
  u32 Physical(u32 address) { return space_.GetPhysicalAddress(address); }

  // A record for one stream in buffer 0 (and optionally buffer 1), a ring of `blocks` blocks.
  XMAContextRecord Stream(const std::vector<u8>& packets0, bool stereo, u32 blocks = 16,
                          const std::vector<u8>& packets1 = {}) {
    std::memcpy(Host(input_[0]), packets0.data(), packets0.size());
    XMAContextRecord r{};
    r.set_input_buffer_0_ptr(Physical(input_[0]));
    r.set_input_buffer_0_packet_count(static_cast<u32>(packets0.size() / 2048));
    r.set_input_buffer_0_valid(1);
    if (!packets1.empty()) {
      std::memcpy(Host(input_[1]), packets1.data(), packets1.size());
      r.set_input_buffer_1_ptr(Physical(input_[1]));
      r.set_input_buffer_1_packet_count(static_cast<u32>(packets1.size() / 2048));
      r.set_input_buffer_1_valid(1);
    }
    r.set_input_buffer_read_offset(32);
    r.set_output_buffer_ptr(Physical(ring_));
    r.set_output_buffer_block_count(blocks);
    r.set_output_buffer_valid(1);
    r.set_sample_rate(3);
    r.set_is_stereo(stereo);
    return r;
  }
  XMAContextRecord Record() { return XMAContextRecord::Load(Host(record_address_)); }
  void SetRecord(const XMAContextRecord& r) { r.Store(Host(record_address_)); }

  // One frame step; the staged blocks are consumed as a pass would.
  u32 Step(XMAContextRecord& r) {
    XMAContextTesting::DecodeFrame(context_, r);
    const u32 pending = XMAContextTesting::PendingBlocks(context_);
    XMAContextTesting::SetPendingBlocks(context_, 0);
    return pending;
  }

  // Kicks passes until the stream ends and the staged output is out, draining the ring after each; the PCM in ring order.
  std::vector<u8> Drain(XMAContextRecord r, u32 max_passes = 1000) {
    SetRecord(r);
    std::vector<u8> pcm;
    for (u32 pass = 0; pass < max_passes; ++pass) {
      context_.Enable();
      EXPECT_TRUE(context_.Work());
      XMAContextRecord after = Record();
      const u32 blocks = after.output_buffer_block_count();
      u32 read = after.output_buffer_read_offset();
      const u32 write = after.output_buffer_write_offset();
      u32 count = after.output_buffer_valid() ? (write + blocks - read) % blocks : blocks;
      for (u32 i = 0; i < count; ++i, read = (read + 1) % blocks) {
        const u8* block = Host(ring_) + read * 256;
        pcm.insert(pcm.end(), block, block + 256);
      }
      after.set_output_buffer_read_offset(write);
      after.set_output_buffer_valid(1);
      SetRecord(after);
      // A pass writes at most one step's blocks after the input ends; the rest come with later passes.
      if (count == 0 && !after.input_buffer_0_valid() && !after.input_buffer_1_valid()) break;
      if (count == 0 && after.error_status() == 4) break;
    }
    return pcm;
  }

  kernel::GuestAddressSpace space_;
  XMAContext context_;
  u32 record_address_ = 0;
  u32 ring_ = 0;
  u32 input_[2] = {};
};

}  // namespace kiv::apu::xma_test
