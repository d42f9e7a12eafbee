// The XMA exports through their guest entries: a context's life from creation to release with PCM
// in the ring, the record each setter and getter touches, the calls without an audio bridge, and
// addresses outside the physical heaps or not mapped at all.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "apu/audio_client_bridge.h"
#include "apu/xma_context_record.h"
#include "apu/xma_decoder.h"
#include "base/capture_sink.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/guest_range.h"
#include "kernel/modules/export_symbols.h"
#include "kernel/modules/function_dispatcher.h"
#include "kernel/title_runtime.h"
#include "support/call_export.h"
#include "support/xma_frames.h"

// Calls the XMA exports the way a guest would and checks both the returned status and the 64-byte
// context record left in guest memory. The fixture builds the address space, dispatcher, runtime
// and call helper for each test; a test that needs a decoder starts the bridge itself before it
// creates a context. Argument blocks and out slots sit at fixed offsets in the call helper's
// scratch area, while input packets and the output ring have their own heap allocations. Records
// are read back from memory after a call, so a check sees what the export stored.
KIV_DECLARE_IMP(XMACreateContext);
KIV_DECLARE_IMP(XMAInitializeContext);
KIV_DECLARE_IMP(XMAReleaseContext);
KIV_DECLARE_IMP(XMAEnableContext);
KIV_DECLARE_IMP(XMADisableContext);
KIV_DECLARE_IMP(XMAGetOutputBufferWriteOffset);
KIV_DECLARE_IMP(XMASetOutputBufferReadOffset);
KIV_DECLARE_IMP(XMAGetOutputBufferReadOffset);
KIV_DECLARE_IMP(XMASetOutputBufferValid);
KIV_DECLARE_IMP(XMAIsOutputBufferValid);
KIV_DECLARE_IMP(XMASetInputBuffer0Valid);
KIV_DECLARE_IMP(XMAIsInputBuffer0Valid);
KIV_DECLARE_IMP(XMASetInputBuffer1Valid);
KIV_DECLARE_IMP(XMAIsInputBuffer1Valid);
KIV_DECLARE_IMP(XMASetInputBuffer0);
KIV_DECLARE_IMP(XMASetInputBuffer1);
KIV_DECLARE_IMP(XMAGetPacketMetadata);
KIV_DECLARE_IMP(XMABlockWhileInUse);
KIV_DECLARE_IMP(XMASetLoopData);
KIV_DECLARE_IMP(XMASetInputBufferReadOffset);
KIV_DECLARE_IMP(XMAGetInputBufferReadOffset);

namespace kiv::apu {
namespace {

// Compared with the full 64-bit result of a call, so the upper half must be zero: a sign-extended
// 0xFFFFFFFF80000000 would not match.
constexpr u64 kFailure = 0x80000000u;
constexpr u64 kNoMemory = 0xC0000017u;

// The optionals delay construction until the address space is initialized and let TearDown choose
// the order of destruction, since the later objects hold pointers or references to the earlier
// ones.
class XmaExportsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(space_.Initialize());
    dispatcher_.emplace(&space_);
    runtime_.emplace(&space_);
    runtime_->GetState().SetFunctionDispatcher(&*dispatcher_);
    call_.emplace(space_, &*runtime_);
    // Room for 32 packets of 2048 bytes, and below it a ring of 16 blocks of 256 bytes; the tests'
    // size checks and block counts depend on both.
    input_ = space_.SystemHeapAlloc(32 * 2048, 2048, 2);
    ring_ = space_.SystemHeapAlloc(16 * 256, 256, 2);
    ASSERT_NE(ring_, 0u);
  }
  // Takes things down in the reverse order of use: the bridge was built on the runtime, so it has
  // to go first. This also runs after a fatal failure in SetUp, when some optionals are still
  // empty; StopBridge then returns before it touches the runtime.
  void TearDown() override {
    call_.reset();
    StopBridge();
    runtime_.reset();
    dispatcher_.reset();
  }
  void StartBridge() {
    // The decoder alone: this runtime has no thread registry for the Audio Worker.
    bridge_.emplace(*runtime_);
    ASSERT_EQ(bridge_->GetDecoder()->Setup(), 0u);
    // Registered only once the decoder's Setup has succeeded, so the exports find a bridge with a
    // working context array.
    runtime_->GetState().SetAudioClientBridge(&*bridge_);
  }
  void StopBridge() {
    if (!bridge_) return;
    // The runtime keeps a bare pointer to the bridge, so it is withdrawn before the bridge is
    // stopped and destroyed.
    runtime_->GetState().SetAudioClientBridge(nullptr);
    bridge_->StopAudioWorker();
    bridge_.reset();
  }
  u64 Call(ppc::PPCFunc* function, std::initializer_list<u64> args = {}) { return (*call_)(function, args); }
  // Plain addition with no check of the address, so the result may be read or written only where
  // guest memory is mapped.
  u8* Host(u32 address) { return space_.GetVirtualMembase() + address; }
  // Gives a copy: changes to it reach the guest only through Store, and a later export's changes
  // show only after another load.
  XMAContextRecord Record(u32 context) { return XMAContextRecord::Load(Host(context)); }

  // The init block in the scratch area.
  u32 Init(u32 input0, u32 count0, u32 output, u32 blocks, u32 channels = 0, u32 rate = 3, u32 read_offset = 32) {
    // Each call overwrites the same block, so the address is good for one export call at a time.
    // The default read offset of 32 is the first bit after a packet's 32-bit header.
    const u32 at = call_->base() + 0x200;
    XMAContextInit init{};
    init.input_buffer_0_ptr = input0;
    init.input_buffer_0_packet_count = count0;
    init.input_buffer_read_offset = read_offset;
    init.output_buffer_ptr = output;
    init.output_buffer_block_count = blocks;
    init.channel_count = channels;
    init.sample_rate = rate;
    std::memcpy(Host(at), &init, sizeof(init));
    return at;
  }
  u32 Create() {
    // The export returns a status and writes the context's address to this slot; the address is
    // what the helper hands back.
    const u32 out = call_->base() + 0x100;
    EXPECT_EQ(Call(kiv_imp_XMACreateContext, {out}), 0u);
    return call_->Load<u32>(out);
  }

  kernel::GuestAddressSpace space_;
  std::optional<kernel::FunctionDispatcher> dispatcher_;
  std::optional<kernel::TitleRuntime> runtime_;
  std::optional<AudioClientBridge> bridge_;
  std::optional<test::CallExport> call_;
  u32 input_ = 0;
  u32 ring_ = 0;
};

TEST_F(XmaExportsTest, AContextFromCreationToReleaseDecodesIntoItsRing) {
  StartBridge();
  const std::vector<test::BitString> frames = test::NoisyFrames(1, 4, 5);
  std::vector<u8> packets = test::Xma2Packets(frames);
  // Keeps the copy below inside the input area of 32 packets.
  ASSERT_LE(packets.size(), 32u * 2048);
  std::memcpy(Host(input_), packets.data(), packets.size());

  const u32 context = Create();
  ASSERT_NE(context, 0u);
  // The context starts without input: address and packet count come from XMASetInputBuffer0, and
  // only then is the buffer marked valid and the context enabled.
  EXPECT_EQ(Call(kiv_imp_XMAInitializeContext, {context, Init(0, 0, ring_, 16)}), 0u);
  // Four blocks a step, so the pass writes each frame's output whole.
  XMAContextRecord r = Record(context);
  r.set_subframe_decode_count(4);
  r.Store(Host(context));
  EXPECT_EQ(Call(kiv_imp_XMASetInputBuffer0, {context, input_, packets.size() / 2048}), 0u);
  EXPECT_EQ(Call(kiv_imp_XMASetInputBuffer0Valid, {context}), 0u);
  EXPECT_EQ(Call(kiv_imp_XMAIsInputBuffer0Valid, {context}), 1u);
  EXPECT_EQ(Call(kiv_imp_XMASetOutputBufferValid, {context}), 0u);
  EXPECT_EQ(Call(kiv_imp_XMAIsOutputBufferValid, {context}), 1u);
  EXPECT_EQ(Call(kiv_imp_XMAEnableContext, {context}), 0u);
  // Worked at once on this thread, or by the decoder thread if its pass took the enable first.
  bridge_->SetAudioPaused(true);
  bridge_->SetAudioPaused(false);

  const u64 written = Call(kiv_imp_XMAGetOutputBufferWriteOffset, {context});
  // Twelve of the 16 blocks are used, so the write offset has not wrapped and the output buffer
  // stays valid, while the used-up input buffer does not.
  EXPECT_EQ(written, 3u * 4);  // three frames of 4 blocks, the first held back by the carry
  EXPECT_EQ(Call(kiv_imp_XMAIsOutputBufferValid, {context}), 1u);
  EXPECT_EQ(Call(kiv_imp_XMAIsInputBuffer0Valid, {context}), 0u);
  bool sound = false;
  // One non-zero byte is enough, which needs noisy frames: silence would decode to zeros and prove
  // nothing.
  for (u32 i = 0; i < 16 * 256; ++i) sound |= Host(ring_)[i] != 0;
  EXPECT_TRUE(sound);

  EXPECT_EQ(Call(kiv_imp_XMADisableContext, {context, 1}), 0u);
  // Records are 64 bytes apart in the decoder's array, so an address 128 bytes past its start is
  // context 2.
  EXPECT_FALSE(bridge_->GetDecoder()->GetContext((context - bridge_->GetDecoder()->GetArrayAddress()) / 64).IsEnabled());
  EXPECT_EQ(Call(kiv_imp_XMAReleaseContext, {context}), 0u);
  // Release zeroes the whole record, not just its valid bits.
  for (u32 i = 0; i < 64; ++i) ASSERT_EQ(Host(context)[i], 0) << i;
}

TEST_F(XmaExportsTest, TheRecordEachExportBuildsOrChanges) {
  StartBridge();
  const u32 context = Create();
  // Input addresses 0 stay 0; the channel flag 2 is stereo; rate 7 keeps its low bits; the Clear
  // rewinds the read offset.
  EXPECT_EQ(Call(kiv_imp_XMAInitializeContext, {context, Init(0, 0, ring_, 16, 2, 7, 0x8020)}), 0u);
  XMAContextRecord r = Record(context);
  EXPECT_EQ(r.words[5], 0u);
  EXPECT_EQ(r.words[6], 0u);
  EXPECT_EQ(r.output_buffer_ptr(), space_.GetPhysicalAddress(ring_));
  EXPECT_EQ(r.is_stereo(), 1u);
  EXPECT_EQ(r.sample_rate(), 3u);
  // 0x8020 is 2 * 16384 + 32, the first bit after the header of packet 2; the rewind goes to the
  // same place in packet 0.
  EXPECT_EQ(r.input_buffer_read_offset(), 32u);
  EXPECT_EQ(Call(kiv_imp_XMAGetPacketMetadata, {context}), 0u);

  // Error status and the top bit share word 2 with the read offset. Setting them first shows that
  // the setter replaces only its own 26 bits, even when passed all ones.
  r.set_error_status(9);
  r.words[2] |= 0x80000000u;
  r.Store(Host(context));
  EXPECT_EQ(Call(kiv_imp_XMASetInputBufferReadOffset, {context, 0xFFFFFFFFu}), 0u);
  r = Record(context);
  EXPECT_EQ(r.input_buffer_read_offset(), 0x3FFFFFFu);
  EXPECT_EQ(r.error_status(), 9u);
  EXPECT_EQ(r.words[2] >> 31, 1u);
  EXPECT_EQ(Call(kiv_imp_XMAGetInputBufferReadOffset, {context}), 0x3FFFFFFu);
  EXPECT_EQ(Call(kiv_imp_XMASetOutputBufferReadOffset, {context, 33}), 0u);
  EXPECT_EQ(Call(kiv_imp_XMAGetOutputBufferReadOffset, {context}), 1u);
  EXPECT_EQ(Call(kiv_imp_XMASetInputBuffer1Valid, {context}), 0u);
  EXPECT_EQ(Call(kiv_imp_XMAIsInputBuffer1Valid, {context}), 1u);
  EXPECT_EQ(Call(kiv_imp_XMASetInputBuffer1, {context, input_, 0x1234}), 0u);
  // The count keeps 12 bits, so 0x1234 loses its top digit.
  EXPECT_EQ(Record(context).input_buffer_1_packet_count(), 0x234u);
  EXPECT_EQ(Record(context).input_buffer_1_ptr(), space_.GetPhysicalAddress(input_));

  // Loop data: the five loop fields and nothing else.
  const XMAContextRecord before = Record(context);
  const u32 loop = call_->base() + 0x300;
  XMALoopData data{};
  // All ones expose each field's width: 8 bits give 0xFF for the count, 2 bits give 3 for the
  // subframe end and 3 bits give 7 for the skip.
  data.word_0 = 0xFFFFFFFFu;
  data.word_1 = 0xFFFFFFFFu;
  data.word_2 = 0xFFFFFFFFu;
  data.word_3 = 0x123456;
  data.word_4 = 0x654321;
  std::memcpy(Host(loop), &data, sizeof(data));
  EXPECT_EQ(Call(kiv_imp_XMASetLoopData, {context, loop}), 0u);
  XMAContextRecord after = Record(context);
  EXPECT_EQ(after.loop_count(), 0xFFu);
  EXPECT_EQ(after.loop_subframe_end(), 3u);
  EXPECT_EQ(after.loop_subframe_skip(), 7u);
  EXPECT_EQ(after.loop_start(), 0x123456u);
  EXPECT_EQ(after.loop_end(), 0x654321u);
  after.set_loop_count(before.loop_count());
  after.set_loop_subframe_end(before.loop_subframe_end());
  after.set_loop_subframe_skip(before.loop_subframe_skip());
  after.set_loop_start(before.loop_start());
  after.set_loop_end(before.loop_end());
  EXPECT_EQ(std::memcmp(&after, &before, sizeof(after)), 0);

  // Idle and not busy: both waits return at once.
  EXPECT_EQ(Call(kiv_imp_XMADisableContext, {context, 0}), 0u);
  EXPECT_EQ(Call(kiv_imp_XMABlockWhileInUse, {context}), 0u);
}

TEST_F(XmaExportsTest, CreationFailsWhenEveryContextIsTaken) {
  StartBridge();
  // Takes all 320 contexts straight from the decoder; each must succeed, or the refusal below
  // would not be down to a full array.
  for (u32 i = 0; i < 320; ++i) ASSERT_NE(bridge_->GetDecoder()->AllocateContext(), 0u);
  const u32 out = call_->base() + 0x100;
  call_->Store<u32>(out, 0xDEADBEEF);
  EXPECT_EQ(Call(kiv_imp_XMACreateContext, {out}), kNoMemory);
  // With a bridge but no free context the slot is zeroed; without a bridge, as the next test
  // shows, it keeps its old value.
  EXPECT_EQ(call_->Load<u32>(out), 0u);
}

TEST_F(XmaExportsTest, WithoutABridgeTheRecordIsStillBuiltButNothingIsCleared) {
  const u32 out = call_->base() + 0x100;
  call_->Store<u32>(out, 0xDEADBEEF);
  EXPECT_EQ(Call(kiv_imp_XMACreateContext, {out}), kNoMemory);
  EXPECT_EQ(call_->Load<u32>(out), 0xDEADBEEFu);
  // No decoder array exists here, so an ordinary 64-byte allocation stands as the record.
  const u32 context = space_.SystemHeapAlloc(64, 64, 2);
  EXPECT_EQ(Call(kiv_imp_XMAInitializeContext, {context, Init(0, 0, ring_, 4, 0, 3, 0x8020)}), 0u);
  EXPECT_EQ(Record(context).input_buffer_read_offset(), 0x8020u);
  EXPECT_EQ(Call(kiv_imp_XMAEnableContext, {context}), 0u);
  EXPECT_EQ(Call(kiv_imp_XMADisableContext, {context, 1}), 0u);
  EXPECT_EQ(Call(kiv_imp_XMAReleaseContext, {context}), 0u);
  // Release reports success yet leaves the record alone, where with a bridge it would be all
  // zeros.
  EXPECT_EQ(Record(context).input_buffer_read_offset(), 0x8020u);
}

TEST_F(XmaExportsTest, AddressesOutsideThePhysicalHeapsOrUnmappedFail) {
  StartBridge();
  const u32 context = Create();
  const u32 virtual_only = call_->base() + 0x800;  // a virtual heap, no physical address
  struct Case {
    u32 input0, output;
    const char* message;
  };
  const Case cases[] = {
      {virtual_only, ring_, "XMAInitializeContext: Invalid input buffer 0 virtual address {:08X}"},
      {0, 0x80000000u, "XMAInitializeContext: Invalid output buffer virtual address 80000000"},
      {0, 0, "XMAInitializeContext: Invalid output buffer virtual address 00000000"},
  };
  // A non-zero pattern over the whole record, so that a write made before the address check fails
  // would show.
  std::vector<u8> record(64, 0xA5);
  std::memcpy(Host(context), record.data(), 64);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    log::CaptureSink sink;
    EXPECT_EQ(Call(kiv_imp_XMAInitializeContext, {context, Init(c.input0, 1, c.output, 4)}), kFailure);
    bool found = false;
    // The first text holds a format placeholder where the log has an address, so only 40
    // characters are compared. They end at "Invalid input buff" or "Invalid output buf", which
    // tells the two buffers apart.
    for (const auto& m : sink.Messages()) found |= m.text.starts_with(std::string(c.message).substr(0, 40));
    EXPECT_TRUE(found);
    EXPECT_EQ(std::memcmp(Host(context), record.data(), 64), 0);
  }
  {
    log::CaptureSink sink;
    // Address 0 is refused here, although XMAInitializeContext accepts it for an input buffer and
    // stores 0.
    EXPECT_EQ(Call(kiv_imp_XMASetInputBuffer1, {context, 0, 1}), kFailure);
    EXPECT_TRUE(sink.Contains("XMASetInputBuffer1: Invalid buffer virtual address 00000000"));
    EXPECT_EQ(std::memcmp(Host(context), record.data(), 64), 0);
  }

  // A record that is not mapped: setters fail, getters give 0, nothing is written anywhere.
  const u32 unmapped = 0x30000000;
  // Makes sure the failures below come from an unmapped record and not from the address space's
  // layout.
  ASSERT_FALSE(kernel::CheckGuestRange(space_, unmapped, 64, kernel::GuestAccess::kRead));
  EXPECT_EQ(Call(kiv_imp_XMASetOutputBufferValid, {unmapped}), kFailure);
  EXPECT_EQ(Call(kiv_imp_XMASetInputBufferReadOffset, {unmapped, 5}), kFailure);
  // The loop data address is mapped, as is the init block in the next call, so the record alone
  // causes the failure.
  EXPECT_EQ(Call(kiv_imp_XMASetLoopData, {unmapped, call_->base()}), kFailure);
  EXPECT_EQ(Call(kiv_imp_XMAInitializeContext, {unmapped, Init(0, 0, ring_, 4)}), kFailure);
  // The 0 is the same value as a cleared flag or a zero offset, so a caller cannot tell a bad
  // address from it.
  EXPECT_EQ(Call(kiv_imp_XMAIsOutputBufferValid, {unmapped}), 0u);
  EXPECT_EQ(Call(kiv_imp_XMAGetInputBufferReadOffset, {unmapped}), 0u);
  EXPECT_EQ(Call(kiv_imp_XMABlockWhileInUse, {unmapped}), 0u);
  // Here the unmapped address is the out slot; the result differs from the one for no free
  // context.
  EXPECT_EQ(Call(kiv_imp_XMACreateContext, {unmapped}), kFailure);
  EXPECT_EQ(Call(kiv_imp_XMAEnableContext, {unmapped}), 0u);
}

}  // namespace
}  // namespace kiv::apu
