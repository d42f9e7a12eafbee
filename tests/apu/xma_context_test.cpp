// The XMA context: Setup and its failures, Reset (a Clear), Release, WaitIdle, and the codec's
// reopening by rate and channel count.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <thread>

#include <fmt/format.h>

#include "apu/audio_dump.h"
#include "apu/xma_context.h"
#include "base/capture_sink.h"
#include "base/endian.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/heap_types.h"
#include "support/xma_frames.h"
#include "xma_context_testing.h"

namespace kiv::apu {

namespace {

using test::FramePacket;
using test::SilentFrame;

// Runs an XMAContext against real guest memory: the fixture makes an address space, an array of
// 64-byte context records and one output ring, and tests write a record there, call the context
// and load the record back. To decode, the order is Setup, then ReinitCodec to open the decoder,
// then LoadFramePacket and DecodePacket. ReinitCodec returns 1 when it opened the codec, 0 when
// nothing had to change and -1 on failure. Setup and open failures are provoked through a
// replaceable table of codec functions and recognised by return value and captured log text.
class XmaContextTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(space_.Initialize());
    records_ = space_.SystemHeapAlloc(0x1000, 256, 2);
    // 31 is the largest count the five-bit block field can hold, so this ring fits the biggest one
    // a record can describe.
    ring_ = space_.SystemHeapAlloc(31 * 256, 256, 2);
    ASSERT_NE(records_, 0u);
    ASSERT_NE(ring_, 0u);
  }
  u8* Host(u32 address) { return space_.GetVirtualMembase() + address; }
  // Returns a host-order copy; changes to it reach guest memory only through SetRecord.
  XMAContextRecord Record(u32 slot = 0) { return XMAContextRecord::Load(Host(records_ + slot * 64)); }
  void SetRecord(const XMAContextRecord& record, u32 slot = 0) { record.Store(Host(records_ + slot * 64)); }

  kernel::GuestAddressSpace space_;
  u32 records_ = 0;
  u32 ring_ = 0;
};

TEST_F(XmaContextTest, SetupFailuresAreLoggedAndNeverTouchTheMissingObjects) {
  struct Case {
    XMACodecFactory factory;
    const char* message;
  };
  // Each case swaps one function and keeps the real others, so Setup runs up to that step and
  // fails there.
  const XMACodecFactory& real = DefaultXMACodecFactory();
  const Case cases[] = {
      {{[](AVCodecID) -> const AVCodec* { return nullptr; }, real.alloc_context, real.alloc_frame, real.open},
       "XMAContext 7: Codec not found"},
      {{real.find_decoder, [](const AVCodec*) -> AVCodecContext* { return nullptr; }, real.alloc_frame, real.open},
       "XMAContext 7: Couldn't allocate context"},
      {{real.find_decoder, real.alloc_context, []() -> AVFrame* { return nullptr; }, real.open},
       "XMAContext 7: Couldn't allocate frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    log::CaptureSink sink;
    XMAContext context(c.factory);
    EXPECT_EQ(context.Setup(7, &space_, records_), 1u);
    EXPECT_TRUE(sink.Contains(c.message));
    // A failed context decodes nothing and breaks nothing.
    EXPECT_EQ(context.ReinitCodec(3, 0), -1);
    context.LoadFramePacket(FramePacket(SilentFrame(1, 64), 0));
    EXPECT_FALSE(context.DecodePacket());
    context.Reset();
    context.Release();
  }
}

TEST_F(XmaContextTest, ResetZeroesTheRingAndRewindsTheRecord) {
  XMAContext context;
  ASSERT_EQ(context.Setup(3, &space_, records_), 0u);
  std::memset(Host(ring_), 0xCC, 31 * 256);
  XMAContextRecord record{};
  // All ones make a cleared field and a kept one easy to tell apart; the ring's address and size
  // are then set to real values, since Reset zeroes the memory they describe.
  std::memset(&record, 0xFF, sizeof(record));
  record.set_output_buffer_ptr(space_.GetPhysicalAddress(ring_));
  record.set_output_buffer_block_count(31);
  SetRecord(record);

  log::CaptureSink sink;
  context.Reset();
  EXPECT_TRUE(sink.Contains("XMAContext: reset context 3"));
  for (u32 i = 0; i < 31 * 256; ++i) ASSERT_EQ(Host(ring_)[i], 0) << i;

  const XMAContextRecord after = Record();
  EXPECT_EQ(after.output_buffer_valid(), 0u);
  EXPECT_EQ(after.input_buffer_0_valid(), 0u);
  EXPECT_EQ(after.input_buffer_1_valid(), 0u);
  EXPECT_EQ(after.output_buffer_write_offset(), 0u);
  EXPECT_EQ(after.output_buffer_read_offset(), 0u);
  EXPECT_EQ(after.input_buffer_read_offset(), 32u);
  // Kept: the loop count, the packet counts, the error status and word 2's reserved bit.
  EXPECT_EQ(after.loop_count(), 0xFFu);
  EXPECT_EQ(after.input_buffer_0_packet_count(), 0xFFFu);
  EXPECT_EQ(after.input_buffer_1_packet_count(), 0xFFFu);
  EXPECT_EQ(after.error_status(), 0x1Fu);
  // Bit 31 lies outside both fields of word 2, 0x03FFFFFF and 0x7C000000, so this shows that the
  // read offset was replaced without rebuilding the word.
  EXPECT_EQ(after.words[2] >> 31, 1u);
  EXPECT_EQ(after.words[9] & ~0x1Fu, 0xFFFFFFE0u);
  // Words 3 to 8 hold the loop bounds, the current buffer and the buffer pointers, among others,
  // and must come back unchanged, so the same buffers stay attached.
  for (u32 w = 3; w < 9; ++w) EXPECT_EQ(after.words[w], record.words[w]) << w;
}

TEST_F(XmaContextTest, ResetLeavesARingOutsideThePhysicalViewAlone) {
  XMAContext context;
  ASSERT_EQ(context.Setup(0, &space_, records_), 0u);
  XMAContextRecord record{};
  // The first block still ends at 0x20000000, but 31 of them end at 0x1FFFFF00 + 0x1F00 =
  // 0x20001E00, so the start address alone doesn't show that the ring is out of range.
  record.set_output_buffer_ptr(0x1FFFFF00);  // 31 blocks from here pass the end
  record.set_output_buffer_block_count(31);
  record.set_output_buffer_write_offset(5);
  SetRecord(record);
  context.Reset();
  EXPECT_EQ(Record().output_buffer_write_offset(), 0u);
  EXPECT_EQ(Record().input_buffer_read_offset(), 32u);
}

TEST_F(XmaContextTest, ReleaseZeroesTheRecordAndKeepsEnabled) {
  XMAContext context;
  ASSERT_EQ(context.Setup(0, &space_, records_), 0u);
  context.SetAllocated();
  context.Enable();
  XMAContextRecord record;
  std::memset(&record, 0xAB, sizeof(record));
  SetRecord(record);
  context.Release();
  EXPECT_FALSE(context.IsAllocated());
  // Release gives up the allocation but leaves the enable flag, which takes a separate Disable to
  // drop.
  EXPECT_TRUE(context.IsEnabled());
  for (u32 i = 0; i < 64; ++i) EXPECT_EQ(Host(records_)[i], 0) << i;
  context.Disable();
  EXPECT_FALSE(context.IsEnabled());
}

TEST_F(XmaContextTest, EachContextKeepsItsOwnCodec) {
  XMAContext first;
  XMAContext second;
  ASSERT_EQ(first.Setup(1, &space_, records_), 0u);
  ASSERT_EQ(second.Setup(2, &space_, records_ + 64), 0u);
  // Until its first frame a context holds none of the decoder's private state (320 contexts of it
  // would be made at every launch).
  EXPECT_EQ(first.GetCodecContext()->priv_data, nullptr);
  EXPECT_EQ(first.ReinitCodec(0, 0), 1);
  EXPECT_NE(first.GetCodecContext()->priv_data, nullptr);
  EXPECT_EQ(second.ReinitCodec(3, 0), 1);
  // The other context was opened at another rate in between, so a 0 here shows that the settings
  // are remembered per context.
  EXPECT_EQ(first.ReinitCodec(0, 0), 0);
  EXPECT_EQ(second.ReinitCodec(7, 0), 0);  // an index above 3 counts as 3
  EXPECT_EQ(first.GetCodecContext()->sample_rate, 24000);
  EXPECT_EQ(second.GetCodecContext()->sample_rate, 48000);

  log::CaptureSink sink;
  // The second argument is a stereo flag, so 1 means two channels; a change in it alone is enough
  // to reopen at the same rate.
  EXPECT_EQ(second.ReinitCodec(3, 1), 1);
  EXPECT_EQ(first.ReinitCodec(0, 0), 0);
  EXPECT_EQ(sink.Count("XMAContext 2: Codec reinit, rate 48000 to 48000, channels 1 to 2"), 1u);
  EXPECT_EQ(sink.Messages().size(), 1u);

  // Each decodes with its own channel count.
  first.LoadFramePacket(FramePacket(SilentFrame(1, 64), 2));
  ASSERT_TRUE(first.DecodePacket());
  EXPECT_EQ(first.GetFrame()->ch_layout.nb_channels, 1);
  EXPECT_EQ(first.GetFrame()->nb_samples, 512);
  second.LoadFramePacket(FramePacket(SilentFrame(2, 64), 0));
  ASSERT_TRUE(second.DecodePacket());
  EXPECT_EQ(second.GetFrame()->ch_layout.nb_channels, 2);
}

TEST_F(XmaContextTest, ControlOperationsReportTheirEventsToTheDump) {
  // This test's process is the dump's first user, so the variable set here takes effect.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kiv_xma_events_" + std::to_string(getpid()));
  setenv("KIV_AUDIO_DUMP_DIR", dir.c_str(), 1);
  XMAContext first;
  XMAContext second;
  ASSERT_EQ(first.Setup(1, &space_, records_), 0u);
  ASSERT_EQ(second.Setup(2, &space_, records_ + 64), 0u);
  ASSERT_EQ(first.ReinitCodec(1, 0), 1);
  ASSERT_EQ(second.ReinitCodec(2, 0), 1);
  first.Enable();
  EXPECT_EQ(second.ReinitCodec(2, 1), 1);  // the stereo change reopens only this one
  EXPECT_EQ(first.ReinitCodec(1, 0), 0);
  first.Disable();
  first.Reset();
  first.Release();  // reports nothing
  AudioDump::Flush();

  std::ifstream events(dir / "events.csv");
  std::vector<std::string> lines;
  // Drops the first column and keeps the rest. A line without a comma stays whole, because npos +
  // 1 wraps to 0.
  for (std::string line; std::getline(events, line);) lines.push_back(line.substr(line.find(',') + 1));
  const std::string a = fmt::format("{:08X}", records_);
  const std::string b = fmt::format("{:08X}", records_ + 64);
  const std::vector<std::string> expected = {
      "context,pcm_bytes,event",       a + ",0,codec rate=32000 ch=1", b + ",0,codec rate=44100 ch=1",
      a + ",0,enable",                 b + ",0,codec rate=44100 ch=2", a + ",0,disable",
      a + ",0,reset",
  };
  EXPECT_EQ(lines, expected);
  unsetenv("KIV_AUDIO_DUMP_DIR");
  std::filesystem::remove_all(dir);
}

TEST_F(XmaContextTest, AFailedOpenDecodesNothingUntilAReset) {
  XMACodecFactory failing = DefaultXMACodecFactory();
  // Static storage lets the lambda below read the flag without a capture, while the test flips it
  // later.
  static std::atomic<bool> fail_open{true};
  failing.open = [](AVCodecContext* context, const AVCodec* codec) {
    return fail_open ? AVERROR(ENOMEM) : avcodec_open2(context, codec, nullptr);
  };
  XMAContext context(failing);
  ASSERT_EQ(context.Setup(4, &space_, records_), 0u);
  log::CaptureSink sink;
  EXPECT_EQ(context.ReinitCodec(3, 0), -1);
  EXPECT_TRUE(sink.Contains("XMAContext: Failed to reopen FFmpeg context"));
  // The failed attempt's settings are remembered, so 0 doesn't prove that the codec is open; the
  // decode below still fails.
  EXPECT_EQ(context.ReinitCodec(3, 0), 0);  // same rate and channels: nothing to do
  context.LoadFramePacket(FramePacket(SilentFrame(1, 64), 0));
  EXPECT_FALSE(context.DecodePacket());
  // FFmpeg refuses packets for a codec that isn't open with EINVAL, which is -22.
  EXPECT_TRUE(sink.Contains("XMAContext 4: Error sending packet for decoding, Invalid argument (-22)"));

  fail_open = false;
  // Reset drops that memory: the same arguments now open the codec again and return 1.
  context.Reset();
  EXPECT_EQ(context.ReinitCodec(3, 0), 1);
  context.LoadFramePacket(FramePacket(SilentFrame(1, 64), 0));
  EXPECT_TRUE(context.DecodePacket());
}

TEST_F(XmaContextTest, BadFramesAreReportedAsDecodeErrors) {
  XMAContext context;
  ASSERT_EQ(context.Setup(9, &space_, records_), 0u);
  ASSERT_EQ(context.ReinitCodec(3, 0), 1);
  log::CaptureSink sink;
  const u8 tiny[] = {0, 0};
  context.LoadFramePacket(tiny);
  EXPECT_FALSE(context.DecodePacket());
  // The codec is open here, so the refusal comes from the two bytes themselves, as
  // AVERROR_INVALIDDATA.
  EXPECT_TRUE(sink.Contains("XMAContext 9: Error sending packet for decoding, Invalid data found when processing input (-1094995529)"));
}

// An empty packet (an empty span, whose pointer may be null) loads as nothing and decodes nothing
// (found by tests/fuzz/xma_frames_fuzz: the copy was handed the null pointer).
TEST_F(XmaContextTest, AnEmptyPacketDecodesNothing) {
  XMAContext context;
  ASSERT_EQ(context.Setup(10, &space_, records_), 0u);
  // Opened first, so that the failed decode below is down to the empty packet and not to a closed
  // codec.
  ASSERT_EQ(context.ReinitCodec(3, 0), 1);
  log::CaptureSink sink;
  context.LoadFramePacket({});
  EXPECT_FALSE(context.DecodePacket());
}

TEST_F(XmaContextTest, WaitIdleWithAndWithoutTry) {
  XMAContext context;
  ASSERT_EQ(context.Setup(0, &space_, records_), 0u);
  EXPECT_TRUE(context.WaitIdle(true));
  EXPECT_TRUE(context.WaitIdle(false));

  // Another thread holds the context for a pass.
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  std::atomic<bool> waited{false};
  std::thread pass([&] {
    std::lock_guard lock(XMAContextTesting::Mutex(context));
    // Set with the mutex already held, so once the main thread sees it, the try below is sure to
    // find the context busy.
    holding = true;
    while (!release) std::this_thread::yield();
  });
  while (!holding) std::this_thread::yield();
  EXPECT_FALSE(context.WaitIdle(true));
  std::thread waiter([&] {
    EXPECT_TRUE(context.WaitIdle(false));
    waited = true;
  });
  // Holds whether the waiter has yet to start or is already blocked, as the mutex stays taken
  // until release is set.
  EXPECT_FALSE(waited.load());
  release = true;
  pass.join();
  waiter.join();
  EXPECT_TRUE(waited.load());
  EXPECT_TRUE(context.WaitIdle(true));
}

}  // namespace
}  // namespace kiv::apu
