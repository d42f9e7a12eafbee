// The XMA decoder block: the register file and its warnings, the Kick, Lock and Clear groups, the
// context register bits, allocation, the decoder thread's pause, resume and idle sleep, shutdown,
// and FFmpeg's log route.
#include <gtest/gtest.h>

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "apu/ffmpeg.h"
#include "apu/xma_decoder.h"
#include "base/capture_sink.h"
#include "base/endian.h"
#include "kernel/log_categories.h"
#include "kernel/memory/address_space.h"
#include "kernel/modules/function_dispatcher.h"
#include "kernel/settings.h"
#include "ppc/mmio.h"
#include "support/scoped_memory_setting.h"
#include "xma_context_testing.h"

extern "C" {
#include <libavutil/log.h>
}

namespace kiv::apu {

struct XMADecoderTesting {
  static std::jthread& Thread(XMADecoder& decoder) { return decoder.thread_; }
};

namespace {

constexpr u32 kWindow = 0x7FEA0000;

class XmaDecoderTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(space_.Initialize());
    dispatcher_.emplace(&space_);
    decoder_.emplace(*dispatcher_);
    ASSERT_EQ(decoder_->Setup(), 0u);
    base_ = decoder_->GetArrayAddress();
    physical_base_ = space_.GetPhysicalAddress(base_);
  }
  void TearDown() override {
    decoder_.reset();
    dispatcher_.reset();
  }
  // Register values as the title sees them.
  u32 Read(u32 index) { return ByteSwap(decoder_->ReadRegister(index * 4)); }
  void Write(u32 index, u32 value) { decoder_->WriteRegister(index * 4, ByteSwap(value)); }

  kernel::GuestAddressSpace space_;
  std::optional<kernel::FunctionDispatcher> dispatcher_;
  std::optional<XMADecoder> decoder_;
  u32 base_ = 0;
  u32 physical_base_ = 0;
};

TEST_F(XmaDecoderTest, RegistersAfterSetupAndTheContextIndexSequence) {
  ASSERT_NE(base_, 0u);
  EXPECT_EQ(Read(0x600), physical_base_);
  EXPECT_EQ(Read(0x607), 1u);
  for (u32 i = 1; i <= 321; ++i) {
    const u32 expected = i % 320;
    ASSERT_EQ(Read(0x606), expected) << "read " << i;
  }
  // Through the window, as a guest load.
  u32 value = 0;
  ASSERT_TRUE(ppc::ReadMMIO(kWindow + 0x600 * 4, &value));
  EXPECT_EQ(ByteSwap(value), physical_base_);
  // Higher offset bits are ignored.
  EXPECT_EQ(ByteSwap(decoder_->ReadRegister(0x10000 + 0x600 * 4)), physical_base_);
}

TEST_F(XmaDecoderTest, NamesOfTheRegisterTable) {
  struct Case {
    u32 index;
    const char* name;
  };
  const Case cases[] = {{0x600, "kContextArrayAddress"}, {0x606, "kCurrentContextIndex"}, {0x607, "kNextContextIndex"},
                        {0x610, "Context0Unknown610"},   {0x629, "Context9Unknown620"},   {0x653, "Context3Kick"},
                        {0x660, "Context0Unknown660"},   {0x699, "Context9Lock"},         {0x6A9, "Context9Clear"},
                        {0x601, nullptr},                {0x65A, nullptr},                {0x5FF, nullptr},
                        {0x6AA, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    if (c.name) {
      EXPECT_STREQ(XMADecoder::GetRegisterName(c.index), c.name);
    } else {
      EXPECT_EQ(XMADecoder::GetRegisterName(c.index), nullptr);
    }
  }
  u32 named = 0;
  for (u32 i = 0; i < 0x4000; ++i) named += XMADecoder::GetRegisterName(i) != nullptr;
  EXPECT_EQ(named, 63u);
}

TEST_F(XmaDecoderTest, WarningsComeOncePerIndexAndDirectionWhileTheLevelIsOn) {
  log::CaptureSink sink;
  const u32 mask = kernel::g_apu_log.level_mask.load();
  kernel::g_apu_log.SetLevelMask(mask & ~(1u << log::kWarning));
  Write(0x123, 7);  // level off: no warning, and the bit stays clear
  kernel::g_apu_log.SetLevelMask(mask | (1u << log::kWarning));
  Write(0x123, 0xABCD);
  Write(0x123, 1);
  Read(0x123);
  Read(0x123);
  Write(0x600, 0x1234);
  EXPECT_EQ(Read(0x600), 0x1234u);  // stored; no read warning
  Read(0x653);
  kernel::g_apu_log.SetLevelMask(mask);
  EXPECT_EQ(sink.Count("XMA: Write to unknown register (0123) value 0000ABCD"), 1u);
  EXPECT_EQ(sink.Count("XMA: Read from unknown register (0123)"), 1u);
  EXPECT_EQ(sink.Count("XMA: Write to unhandled register (0600, kContextArrayAddress) value 00001234"), 1u);
  EXPECT_EQ(sink.Count("XMA: Read from unhandled register (0653, Context3Kick)"), 1u);
  size_t xma = 0;
  for (const auto& m : sink.Messages()) xma += m.text.starts_with("XMA:");
  EXPECT_EQ(xma, 4u);
}

TEST_F(XmaDecoderTest, AKickEnablesAndWorksTheNamedContextsAndAlwaysWakesTheThread) {
  for (u32 i : {96u, 127u}) decoder_->GetContext(i).SetAllocated();
  ASSERT_TRUE(ppc::WriteMMIO(kWindow + 0x653 * 4, ByteSwap(0x80000001u)));
  EXPECT_EQ(Read(0x653), 0x80000001u);
  // Worked on this thread: the one-shot enable is taken.
  EXPECT_FALSE(decoder_->GetContext(96).IsEnabled());
  EXPECT_FALSE(decoder_->GetContext(127).IsEnabled());

  // A Kick of 0 only stores and wakes the decoder thread, which works what was enabled meanwhile.
  decoder_->GetContext(5).SetAllocated();
  decoder_->GetContext(5).Enable();
  Write(0x653, 0);
  EXPECT_EQ(Read(0x653), 0u);
  while (decoder_->GetContext(5).IsEnabled()) std::this_thread::yield();
}

TEST_F(XmaDecoderTest, ALockReturnsOnlyWhenTheNamedContextsAreIdle) {
  XMAContext& c0 = decoder_->GetContext(0);
  XMAContext& c2 = decoder_->GetContext(2);
  c0.Enable();
  c2.Enable();
  decoder_->GetContext(1).Enable();
  XMAContextTesting::Mutex(c0).lock();  // passes in progress
  XMAContextTesting::Mutex(c2).lock();
  std::atomic<bool> returned{false};
  std::thread title([&] {
    Write(0x690, 5);
    returned = true;
  });
  // Context 0 is disabled (under its mutex, so only once a pass is done with it): the Lock waits.
  XMAContextTesting::Mutex(c0).unlock();
  while (c0.IsEnabled()) std::this_thread::yield();
  EXPECT_FALSE(returned.load());
  XMAContextTesting::Mutex(c2).unlock();
  title.join();
  EXPECT_TRUE(returned.load());
  EXPECT_FALSE(c2.IsEnabled());
  EXPECT_TRUE(decoder_->GetContext(1).IsEnabled());
}

TEST_F(XmaDecoderTest, ContextRegisterBitsAtTheArraysBoundaries) {
  EXPECT_TRUE(decoder_->SetContextRegisterBit(XMADecoder::kKickOffset, physical_base_ + 0x40));
  EXPECT_EQ(Read(0x650), 2u);
  EXPECT_TRUE(decoder_->SetContextRegisterBit(XMADecoder::kClearOffset, physical_base_ + 0x4FFF));
  EXPECT_EQ(Read(0x6A9), 0x80000000u);
  EXPECT_TRUE(decoder_->SetContextRegisterBit(XMADecoder::kLockOffset, physical_base_ + 0x800));
  EXPECT_EQ(Read(0x691), 1u);  // context 32
  Write(0x6A0, 0);
  EXPECT_FALSE(decoder_->SetContextRegisterBit(XMADecoder::kClearOffset, physical_base_ + 0x5000));
  EXPECT_FALSE(decoder_->SetContextRegisterBit(XMADecoder::kClearOffset, physical_base_ - 1));
  EXPECT_EQ(Read(0x6A0), 0u);
}

TEST_F(XmaDecoderTest, AllocationHandsOut320ContextsAndReleaseReturnsOne) {
  std::vector<u32> records;
  for (u32 i = 0; i < 320; ++i) {
    const u32 record = decoder_->AllocateContext();
    ASSERT_GE(record, base_);
    ASSERT_LE(record, base_ + 0x4FC0);
    ASSERT_EQ((record - base_) % 64, 0u);
    records.push_back(record);
  }
  EXPECT_EQ(decoder_->AllocateContext(), 0u);
  decoder_->ReleaseContext(records[17] + 5);  // any byte of the record names it
  EXPECT_FALSE(decoder_->GetContext((records[17] - base_) / 64).IsAllocated());
  EXPECT_EQ(decoder_->AllocateContext(), records[17]);
  EXPECT_EQ(decoder_->AllocateContext(), 0u);
  // Outside the array, and a context that is not allocated: nothing happens.
  decoder_->ReleaseContext(base_ + 0x5000);
  decoder_->ReleaseContext(records[3]);
  decoder_->ReleaseContext(records[3]);
  EXPECT_EQ(decoder_->AllocateContext(), records[3]);
  EXPECT_EQ(decoder_->AllocateContext(), 0u);
  EXPECT_TRUE(decoder_->BlockWhileInUse(base_ + 0x5000, true));
  EXPECT_TRUE(decoder_->BlockWhileInUse(records[3], true));
}

TEST_F(XmaDecoderTest, ConcurrentAllocationsNeverShareAContext) {
  std::vector<u32> got[4];
  std::vector<std::thread> threads;
  for (auto& list : got) {
    threads.emplace_back([&] {
      for (int i = 0; i < 80; ++i) list.push_back(decoder_->AllocateContext());
    });
  }
  for (auto& t : threads) t.join();
  std::vector<u32> all;
  for (auto& list : got) all.insert(all.end(), list.begin(), list.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.front(), base_);
}

std::chrono::nanoseconds ThreadCpuTime(std::jthread& thread) {
  clockid_t clock;
  if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0) return {};
  timespec now{};
  clock_gettime(clock, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

TEST_F(XmaDecoderTest, PauseParksTheThreadAndResumeLetsItWork) {
  XMAContext& context = decoder_->GetContext(9);
  context.SetAllocated();
  for (int round = 0; round < 20; ++round) {
    decoder_->Pause();
    decoder_->Pause();  // already paused: returns at once
    context.Enable();
    Write(0x650, 0);  // wakes nothing: the thread is parked
    EXPECT_TRUE(context.IsEnabled());
    decoder_->Resume();
    decoder_->Resume();
    Write(0x650, 0);
    while (context.IsEnabled()) std::this_thread::yield();
  }
}

TEST_F(XmaDecoderTest, TheIdleThreadSleeps) {
  std::jthread& thread = XMADecoderTesting::Thread(*decoder_);
  Write(0x650, 0);
  decoder_->Pause();  // one full pass done, the thread parked
  decoder_->Resume();
  const auto before = ThreadCpuTime(thread);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const auto after = ThreadCpuTime(thread);
  EXPECT_LT(after - before, std::chrono::milliseconds(3));
}

TEST_F(XmaDecoderTest, ShutdownTwiceAndPauseAfterwardsReturn) {
  decoder_->Shutdown();
  EXPECT_EQ(decoder_->GetArrayAddress(), 0u);
  u32 value = 0;
  EXPECT_FALSE(ppc::ReadMMIO(kWindow + 0x600 * 4, &value));  // the route is gone
  decoder_->Shutdown();
  decoder_->Pause();
  decoder_->Resume();
  // A decoder that never ran pauses at once too.
  XMADecoder idle(*dispatcher_);
  idle.Pause();
  idle.Resume();
}

// Without room for the context records in physical memory, Setup fails cleanly: no route, no
// thread, no contexts to hand out, and the title goes on without audio.
TEST(XmaDecoderSetupTest, FullPhysicalMemoryFailsSetupAndLeavesNoRoute) {
  kernel::GuestAddressSpace space;
  ASSERT_TRUE(space.Initialize());
  kernel::FunctionDispatcher dispatcher(&space);
  // Reserving every free physical page (no commit, so no host memory is touched) leaves the
  // system heap's physical allocations nothing to take.
  kernel::VirtualHeap* physical = space.GetPhysicalHeap();
  std::vector<u32> reservations;
  {
    log::CaptureSink quiet;  // the heap reports each size that no longer fits
    for (u32 size = 0x20000000; size >= physical->GetPageSize(); size /= 2) {
      u32 address = 0;
      while (physical->Alloc(size, 0, kernel::kAllocReserve, kernel::kProtectRead, false, &address)) {
        reservations.push_back(address);
      }
    }
  }
  ASSERT_EQ(physical->GetUnreservedPageCount(), 0u);

  log::CaptureSink sink;
  {
    XMADecoder decoder(dispatcher);
    EXPECT_EQ(decoder.Setup(), 0xC0000017u);
    EXPECT_TRUE(sink.Contains("XMA: Couldn't allocate the context array"));
    EXPECT_EQ(decoder.GetArrayAddress(), 0u);
    u32 value = 0;
    EXPECT_FALSE(ppc::ReadMMIO(kWindow + 0x600 * 4, &value));
    EXPECT_FALSE(ppc::WriteMMIO(kWindow + 0x650 * 4, ByteSwap(1u)));
    EXPECT_FALSE(XMADecoderTesting::Thread(decoder).joinable());
    EXPECT_EQ(decoder.AllocateContext(), 0u);
    decoder.Pause();
    decoder.Resume();
    decoder.Shutdown();
  }

  // With the pages back, the same address space gives a decoder its records.
  for (u32 address : reservations) ASSERT_TRUE(physical->Release(address));
  XMADecoder decoder(dispatcher);
  ASSERT_EQ(decoder.Setup(), 0u);
  EXPECT_NE(decoder.GetArrayAddress(), 0u);
  u32 value = 0;
  EXPECT_TRUE(ppc::ReadMMIO(kWindow + 0x607 * 4, &value));
  EXPECT_EQ(ByteSwap(value), 1u);
}

TEST_F(XmaDecoderTest, FFmpegMessagesGoToTheLogByTheirLevel) {
  auto& verbose = kernel::GetRuntimeSettings().ffmpeg_verbose;
  struct Case {
    int level;
    bool verbose;
    int expected;  // -1: dropped
  };
  const Case cases[] = {{AV_LOG_ERROR, false, log::kError},   {AV_LOG_WARNING, false, log::kWarning},
                        {AV_LOG_INFO, false, -1},             {AV_LOG_INFO, true, log::kNotice},
                        {AV_LOG_VERBOSE, false, -1},          {AV_LOG_VERBOSE, true, log::kDetail},
                        {AV_LOG_FATAL, false, log::kDetail},  {AV_LOG_PANIC, false, log::kDetail},
                        {AV_LOG_DEBUG, true, log::kDetail}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.level << " " << c.verbose);
    test::ScopedBoolSetting setting(verbose, c.verbose);
    log::CaptureSink sink;
    av_log(nullptr, c.level, "frame %d of %s\n", 3, "x");
    const auto messages = sink.Messages();
    if (c.expected < 0) {
      EXPECT_TRUE(messages.empty());
    } else {
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_EQ(messages[0].text, "ffmpeg: frame 3 of x\n");
      EXPECT_EQ(messages[0].level, c.expected);
      EXPECT_EQ(messages[0].category, "apu");
    }
  }
}

}  // namespace
}  // namespace kiv::apu
