// The video exports through their guest entries on threads of a test title: the display mode
// answers, the swap packets, the scaler buffer, the persisted display page, the ring-buffer set-up
// handed to the graphics control and the graphics interrupt callback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "base/capture_sink.h"
#include "host/standins/graphics_control.h"
#include "kernel/modules/export_symbols.h"
#include "kernel/modules/function_dispatcher.h"
#include "kernel/objects/kernel_thread.h"
#include "kernel/xboxkrnl/video.h"
#include "support/test_title.h"

KIV_DECLARE_IMP(VdGetCurrentDisplayGamma);
KIV_DECLARE_IMP(VdGetCurrentDisplayInformation);
KIV_DECLARE_IMP(VdQueryVideoMode);
KIV_DECLARE_IMP(VdQueryVideoFlags);
KIV_DECLARE_IMP(VdInitializeEngines);
KIV_DECLARE_IMP(VdIsHSIOTrainingSucceeded);
KIV_DECLARE_IMP(VdGetGraphicsAsicID);
KIV_DECLARE_IMP(VdSetGraphicsInterruptCallback);
KIV_DECLARE_IMP(VdInitializeRingBuffer);
KIV_DECLARE_IMP(VdEnableRingBufferRPtrWriteBack);
KIV_DECLARE_IMP(VdGetSystemCommandBuffer);
KIV_DECLARE_IMP(VdInitializeScalerCommandBuffer);
KIV_DECLARE_IMP(VdPersistDisplay);
KIV_DECLARE_IMP(VdSwap);

namespace kiv::test {
namespace {

// Reads count consecutive guest words through Load, so callers compare plain host values.
std::vector<u32> Words(CallExport& call, u32 address, u32 count) {
  std::vector<u32> words(count);
  for (u32 i = 0; i < count; ++i) words[i] = call.Load<u32>(address + 4 * i);
  return words;
}

// The flags are not simply the two booleans packed together: 720x1280 is high definition but not
// widescreen, and its flags are 0. The third bit appears only for 1920x1080, giving 7.
struct ModeCase {
  u32 width, height;
  u32 widescreen, high_definition, flags;
};

TEST(VideoExports, DisplayModeAnswers) {
  const std::vector<ModeCase> cases = {
      {1280, 720, 1, 1, 3}, {1920, 1080, 1, 1, 7}, {640, 480, 1, 0, 1}, {1024, 768, 1, 1, 3}, {720, 1280, 0, 1, 0},
  };
  for (const ModeCase& mode : cases) {
    TestTitle title;
    title.state().SetDisplayMode({mode.width, mode.height, 60.0f});
    title.Run([&](CallExport& call) {
      const u32 record = call.base();
      // The 0xEE fill makes the zeros expected below prove a write, and shows any byte stored past
      // the record.
      std::memset(call.Host(record), 0xEE, 0x100);
      // r3 is set by hand and read back from the context after Invoke, since the export has no
      // result and must leave the register as it was.
      call.context().r3 = record;
      call.Invoke(KIV_IMP(VdQueryVideoMode));
      EXPECT_EQ(call.context().r3, record) << "r3 kept";
      // The record is twelve words, 48 bytes, so the word at offset 48 must still hold the fill.
      // 0x42700000 is the float 60.0, the refresh rate given to SetDisplayMode.
      EXPECT_THAT(Words(call, record, 12), testing::ElementsAre(mode.width, mode.height, 0u, mode.widescreen,
                                                                mode.high_definition, 0x42700000u, 1u, 0x4Au, 1u,
                                                                0u, 0u, 0u))
          << mode.width << "x" << mode.height;
      EXPECT_EQ(call.Load<u32>(record + 48), 0xEEEEEEEEu) << "nothing past the record";
      EXPECT_EQ(call(KIV_IMP(VdQueryVideoFlags)), mode.flags) << mode.width << "x" << mode.height;

      // The host-callable query matches the export.
      kernel::xboxkrnl::X_VIDEO_MODE host{};
      kernel::xboxkrnl::VdQueryVideoMode(&host);
      // A byte comparison can match only if the host structure keeps its fields in guest byte
      // order, so its members are not plain host integers.
      EXPECT_EQ(std::memcmp(&host, call.Host(record), sizeof(host)), 0);

      const u32 info = record + 0x100;
      std::memset(call.Host(info), 0xEE, 0x60);
      call(KIV_IMP(VdGetCurrentDisplayInformation), {info});
      EXPECT_EQ(call.Load<u16>(info + 0x00), mode.width);
      EXPECT_EQ(call.Load<u16>(info + 0x02), mode.height);
      EXPECT_EQ(call.Load<u32>(info + 0x04), 0u);
      // These five words cover offsets 0x10 to 0x23, the full size given twice and then a 1.
      EXPECT_THAT(Words(call, info + 0x10, 5),
                  testing::ElementsAre(mode.width, mode.height, mode.width, mode.height, 1u));
      EXPECT_EQ(call.Load<u32>(info + 0x30), 1u);
      EXPECT_EQ(call.Load<u16>(info + 0x40), mode.width / 4);
      EXPECT_EQ(call.Load<u16>(info + 0x42), mode.height / 4);
      EXPECT_EQ(call.Load<u16>(info + 0x44), mode.width / 4);
      EXPECT_EQ(call.Load<u16>(info + 0x46), mode.height / 4);
      EXPECT_EQ(call.Load<u16>(info + 0x48), mode.width);
      EXPECT_EQ(call.Load<u16>(info + 0x4A), mode.height);
      EXPECT_EQ(call.Load<u32>(info + 0x4C), 0x42700000u);
      EXPECT_EQ(call.Load<u16>(info + 0x54), 0u);
      EXPECT_EQ(call.Load<u16>(info + 0x56), mode.width);
      // Offset 0x58 is the first word past the last field checked and must keep its fill.
      EXPECT_EQ(call.Load<u32>(info + 0x58), 0xEEEEEEEEu);
    });
  }
}

TEST(VideoExports, FixedAnswersAndRecordsAtBadAddresses) {
  TestTitle title;
  title.Run([&](CallExport& call) {
    const u32 out = call.base();
    call(KIV_IMP(VdGetCurrentDisplayGamma), {out, out + 4});
    EXPECT_EQ(call.Load<u32>(out), 2u);
    EXPECT_EQ(call.Load<u32>(out + 4), 0x400E38E4u);
    EXPECT_EQ(call(KIV_IMP(VdInitializeEngines), {0x1234}), 1u);
    EXPECT_EQ(call(KIV_IMP(VdIsHSIOTrainingSucceeded)), 1u);
    EXPECT_EQ(call(KIV_IMP(VdGetGraphicsAsicID)), 0x11u);

    const u32 record = out + 0x100;
    // 152 bytes are the 148-byte record, one word and 36 zeroed ones, plus a guard word at offset
    // 148.
    std::memset(call.Host(record), 0xEE, 152);
    call(KIV_IMP(VdGetSystemCommandBuffer), {record, out + 8});
    EXPECT_EQ(call.Load<u32>(record), 0xBEEF0000u);
    EXPECT_EQ(Words(call, record + 4, 36), std::vector<u32>(36, 0));
    EXPECT_EQ(call.Load<u32>(record + 148), 0xEEEEEEEEu);
    EXPECT_EQ(call.Load<u32>(out + 8), 0xBEEF0001u);

    // Address 0 and unmapped records are not written, and nothing faults.
    for (const u32 bad : {0u, 0x00001000u}) {
      call(KIV_IMP(VdQueryVideoMode), {bad});
      call(KIV_IMP(VdGetCurrentDisplayInformation), {bad});
      call(KIV_IMP(VdGetCurrentDisplayGamma), {bad, bad});
      call(KIV_IMP(VdGetSystemCommandBuffer), {bad, bad});
    }
  });
}

TEST(VideoExports, SwapWritesTheWholeCommandBlock) {
  // Declared before the title, so it captures from the start and outlives the title.
  log::CaptureSink sink;
  TestTitle title;
  title.Run([&](CallExport& call) {
    const u32 buffer = call.base();
    const u32 fetch = buffer + 0x200;
    const u32 size = buffer + 0x300;
    // The second word carries the front buffer's address in its upper 20 bits and other data in
    // the low 12. The swap must turn 0xA1234 into the physical 0x01234 and keep 0xABC.
    const u32 fetch_words[6] = {0x11111111, 0xA1234ABC, 0x33333333, 0x44444444, 0x55555555, 0x66666666};
    for (u32 i = 0; i < 6; ++i) call.Store<u32>(fetch + 4 * i, fetch_words[i]);
    call.Store<u32>(size, 1279);
    call.Store<u32>(size + 4, 719);
    // 0x104 bytes cover the 64-word block and one guard word after it.
    std::memset(call.Host(buffer), 0xEE, 0x104);
    // Arguments 9 and 10 sit in the caller's parameter area.
    call.Store<u32>(call.stack_pointer() + 0x54, size);
    // Eight arguments travel in registers. Later ones take eight-byte stack slots with the 32-bit
    // value in the low half, so arguments 9 and 10 are read at 0x54 and 0x5C. Both are pointers to
    // the sizes, not the sizes themselves.
    call.Store<u32>(call.stack_pointer() + 0x5C, size + 4);
    EXPECT_EQ(call(KIV_IMP(VdSwap), {buffer, fetch, 0xAAAA, 0xBBBB, 0xCCCC, 0xDDDD, 0xEEEE, 0xFFFF}), buffer);
    // Words 1 to 6 are the fetch words with the address made physical. Word 9 is that address
    // again with its low 12 bits cleared, and words 10 and 11 are the sizes exactly as stored,
    // 1279 and 719. The arguments 0xAAAA to 0xFFFF appear nowhere.
    std::vector<u32> expected = {0x00054800, 0x11111111, 0x01234ABC, 0x33333333, 0x44444444, 0x55555555,
                                 0x66666666, 0xC0036400, 0x53574150, 0x01234000, 1279,       719};
    // The first twelve words stay and the other 52 become 0x80000000, because a swap fills all 64
    // words of the block.
    expected.resize(64, 0x80000000);
    EXPECT_EQ(Words(call, buffer, 64), expected);
    EXPECT_EQ(call.Load<u32>(buffer + 256), 0xEEEEEEEEu);

    // A front buffer outside the physical views: logged, the block untouched.
    call.Store<u32>(fetch + 4, 0x40010ABC);
    std::memset(call.Host(buffer), 0xEE, 0x100);
    call(KIV_IMP(VdSwap), {buffer, fetch});
    EXPECT_EQ(Words(call, buffer, 64), std::vector<u32>(64, 0xEEEEEEEE));
    // The logged address has lost its low 12 bits: 0x40010ABC is reported as 0x40010000.
    EXPECT_TRUE(sink.Contains("VdSwap: Invalid front buffer virtual address 0x40010000"));

    // Unreadable fetch or size words, or an unwritable block: nothing written.
    call.Store<u32>(fetch + 4, 0xA1234ABC);
    // Only the second size pointer is bad here, yet not even the fetch words may be written: the
    // inputs have to be checked before the first store.
    call.Store<u32>(call.stack_pointer() + 0x5C, 0x00001000);
    call(KIV_IMP(VdSwap), {buffer, fetch});
    EXPECT_EQ(Words(call, buffer, 64), std::vector<u32>(64, 0xEEEEEEEE));
    // Restored so that the zero fetch address is the only fault in the next call.
    call.Store<u32>(call.stack_pointer() + 0x5C, size + 4);
    call(KIV_IMP(VdSwap), {buffer, 0});
    EXPECT_EQ(Words(call, buffer, 64), std::vector<u32>(64, 0xEEEEEEEE));
    // There is no block to inspect here; the check is that the call returns without faulting.
    call(KIV_IMP(VdSwap), {0x00001000, fetch});
  });
}

TEST(VideoExports, ScalerCommandBuffer) {
  TestTitle title;
  title.Run([&](CallExport& call) {
    const u32 destination = call.base();
    std::memset(call.Host(destination), 0xEE, 0x100);
    const u32 sp = call.stack_pointer();
    // Arguments 11 and 12, the destination and the word count, follow the same stack layout at
    // 0x64 and 0x6C. The destination in r3 and the fives passed below have no effect on the
    // outcome.
    call.Store<u32>(sp + 0x64, destination);
    call.Store<u32>(sp + 0x6C, 0);
    EXPECT_EQ(call(KIV_IMP(VdInitializeScalerCommandBuffer), {destination, 5, 5, 5, 5, 5, 5, 5}), 0u);
    EXPECT_EQ(call.Load<u32>(destination), 0xEEEEEEEEu);
    // Count 0 reads no destination: an unmapped one is never looked at.
    call.Store<u32>(sp + 0x64, 0x00001000);
    EXPECT_EQ(call(KIV_IMP(VdInitializeScalerCommandBuffer)), 0u);

    call.Store<u32>(sp + 0x64, destination);
    call.Store<u32>(sp + 0x6C, 7);
    // The result is the number of words written, so it is 0 both for an empty request and for a
    // refused one.
    EXPECT_EQ(call(KIV_IMP(VdInitializeScalerCommandBuffer)), 7u);
    std::vector<u32> expected(7, 0x80000000);
    // An eighth word still holding the fill shows that the export stopped after seven.
    expected.push_back(0xEEEEEEEE);
    EXPECT_EQ(Words(call, destination, 8), expected);

    // A count no guest range holds writes nothing.
    std::memset(call.Host(destination), 0xEE, 0x100);
    // 0x40000000 words are 2^32 bytes, which wraps to 0 in 32 bits. A range check on the wrapped
    // size would accept the call, so the size must not be computed that way.
    call.Store<u32>(sp + 0x6C, 0x40000000);
    EXPECT_EQ(call(KIV_IMP(VdInitializeScalerCommandBuffer)), 0u);
    EXPECT_EQ(call.Load<u32>(destination), 0xEEEEEEEEu);
  });
}

TEST(VideoExports, PersistDisplayAllocatesAPhysicalPageOnlyWhenAsked) {
  TestTitle title;
  title.Run([&](CallExport& call) {
    const u32 out = call.base();
    // A zero second argument gives no place for a page address, and the call still reports 1.
    EXPECT_EQ(call(KIV_IMP(VdPersistDisplay), {0x1234, 0}), 1u);
    call.Store<u32>(out, 0xEEEEEEEE);
    EXPECT_EQ(call(KIV_IMP(VdPersistDisplay), {0, out}), 1u);
    const u32 page = call.Load<u32>(out);
    EXPECT_NE(page, 0u);
    // Ruling out the fill as well as zero shows that the export stored an address of its own.
    EXPECT_NE(page, 0xEEEEEEEEu);
    // 0xFFFFFFFF is the answer for an address without a physical counterpart, so the page must
    // come from physical memory.
    EXPECT_NE(call.space().GetPhysicalAddress(page), 0xFFFFFFFFu) << std::hex << page;
    EXPECT_EQ(page % 32, 0u);
  });
}

TEST(VideoExports, RingBufferSetUpReachesTheGraphicsControl) {
  TestTitle title;
  title.Run([&](CallExport& call) {
    // Without a graphics control: nothing, no failure.
    EXPECT_EQ(call(KIV_IMP(VdInitializeRingBuffer), {0x1000, 12}), 0x1000u);
    // Neither export sets a result, so r3 comes back with the first argument still in it.
    EXPECT_EQ(call(KIV_IMP(VdEnableRingBufferRPtrWriteBack), {0x2000, 6}), 0x2000u);
  });
  host::StandinGraphicsControl graphics;
  title.state().SetGraphicsControl(&graphics);
  title.Run([&](CallExport& call) {
    // The size argument has to reach the control unchanged, with no clamping or rejection on the
    // way, even at 0xFFFFFFFF.
    call(KIV_IMP(VdInitializeRingBuffer), {0x1A000000, 0xFFFFFFFF});
    call(KIV_IMP(VdEnableRingBufferRPtrWriteBack), {0x1B000040, 6});
    call(KIV_IMP(VdInitializeRingBuffer), {0x1C000000, 12});
  });
  // The title holds a bare pointer, and the control, declared later, is destroyed first; it is
  // detached before that happens.
  title.state().SetGraphicsControl(nullptr);
  // The match is exact and ordered, so the two calls made before the control was attached must not
  // be replayed to it. The size 12 is recorded in hex as 0000000C.
  EXPECT_THAT(graphics.Record().Calls(),
              testing::ElementsAre("InitializeRingBuffer 1A000000 FFFFFFFF",
                                   "EnableRingBufferReadPointerWriteBack 1B000040 00000006",
                                   "InitializeRingBuffer 1C000000 0000000C"));
}

std::atomic<u64> g_interrupt_source{0};
std::atomic<u64> g_interrupt_user_data{0};
std::atomic<u32> g_interrupt_cpu{0};

void GraphicsInterruptCallback(ppc::PPCContext& ctx, u8*) {
  g_interrupt_source = ctx.r3;
  g_interrupt_user_data = ctx.r4;
  // Needs a calling guest thread. The test below meets this by raising the interrupt from inside
  // Run.
  g_interrupt_cpu = kernel::KernelThread::GetCallingThread()->GetActiveCPU();
}

TEST(VideoExports, GraphicsInterruptCallbackRunsWithSourceAndUserData) {
  TestTitle title;
  const u32 callback = title.BindFunction(&GraphicsInterruptCallback);
  title.Run([&](CallExport& call) {
    EXPECT_EQ(call(KIV_IMP(VdSetGraphicsInterruptCallback), {callback, 0xC0DE}), callback);
    // The interrupt is raised on the title's own thread and the results are read at once, so the
    // callback must have finished when this returns. With CPU 0xFFFFFFFF it is expected on
    // processor 2.
    title.functions().RaiseGraphicsInterrupt(0x5, 0xFFFFFFFF);
    EXPECT_EQ(g_interrupt_source.load(), 5u);
    EXPECT_EQ(g_interrupt_user_data.load(), 0xC0DEu);
    EXPECT_EQ(g_interrupt_cpu.load(), 2u);
    // An explicit CPU number is taken as it is, so the callback sees 4.
    title.functions().RaiseGraphicsInterrupt(0x1, 4);
    EXPECT_EQ(g_interrupt_source.load(), 1u);
    EXPECT_EQ(g_interrupt_cpu.load(), 4u);
  });
}

}  // namespace
}  // namespace kiv::test
