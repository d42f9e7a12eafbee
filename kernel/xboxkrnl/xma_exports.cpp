// The XMA exports: titles create, set up, query and release the contexts of the XMA decoder block.
// The field exports rewrite the whole 64-byte record without the context's lock, as the console
// does; the decoder's write-back keeps what the title sets (see the context pass). Guest addresses
// are checked: a record, block or out word that is not mapped with the needed access gives
// 0x80000000 (0 for the getters) and nothing is written.
#include <cstring>

#include "apu/audio_client_bridge.h"
#include "apu/audio_dump.h"
#include "apu/xma_context_record.h"
#include "apu/xma_decoder.h"
#include "base/log.h"
#include "kernel/log_categories.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/guest_range.h"
#include "kernel/objects/kernel_thread.h"
#include "kernel/objects/thread_state.h"
#include "kernel/title_runtime.h"
#include "kernel/xboxkrnl/export_frame.h"

namespace kiv::kernel::xboxkrnl {
namespace {

using apu::XMAContextInit;
using apu::XMAContextRecord;
using apu::XMADecoder;
using apu::XMALoopData;

constexpr u32 kSuccess = 0;
constexpr u32 kFailure = 0x80000000u;
constexpr u32 kNoMemory = 0xC0000017u;
// The result of GetPhysicalAddress that the exports below treat as a failed translation.
constexpr u32 kNoPhysicalAddress = 0xFFFFFFFFu;

// Callers use the reference and its runtime without a check of their own, so AbortNoRuntime must
// not return.
ThreadState& CallingThread() {
  ThreadState* state = ThreadState::Get();
  if (!state || !state->GetRuntime()) detail::AbortNoRuntime();
  return *state;
}

GuestAddressSpace& Space() { return *CallingThread().GetAddressSpace(); }

// The title's decoder block, null without an audio client bridge.
XMADecoder* Decoder() {
  apu::AudioClientBridge* bridge = CallingThread().GetRuntime()->GetState().GetAudioClientBridge();
  return bridge ? bridge->GetDecoder() : nullptr;
}

// Checks the whole range at once and gives a host pointer to its first byte, or null. Callers must
// stay within the length they asked for.
u8* GuestBytes(u32 address, u32 length, GuestAccess access) {
  auto bytes = CheckGuestRange(Space(), address, length, access);
  return bytes ? bytes->data() : nullptr;
}

// A context's record, loaded when its 64 bytes can be read and written.
struct ContextRecord {
  // Null marks a failed load; otherwise the place Store writes back to.
  u8* guest = nullptr;
  XMAContextRecord record{};
  explicit operator bool() const noexcept { return guest != nullptr; }
  // Writes all 64 bytes, not just a changed field. Call it only after a successful load, as it
  // does not test the pointer.
  void Store() const noexcept { record.Store(guest); }
};
// The result is a host copy: changes to it reach the guest only through Store. Write access is
// demanded even when the caller just reads, so a read-only record fails in the getters too.
ContextRecord LoadContext(GuestPtr<void> context) {
  ContextRecord loaded;
  loaded.guest = GuestBytes(context.address(), sizeof(XMAContextRecord), GuestAccess::kWrite);
  if (loaded.guest) loaded.record = XMAContextRecord::Load(loaded.guest);
  return loaded;
}

// One body for all the getter exports, with the field's accessor as template argument. A 0 may be
// the field's value or a failed load; the title cannot tell them apart.
template <u32 (XMAContextRecord::*Field)() const noexcept>
u32 GetField(GuestPtr<void> context) {
  const ContextRecord loaded = LoadContext(context);
  return loaded ? (loaded.record.*Field)() : 0;
}

// The flag can only be raised here, never lowered. The other fields go back as they were loaded.
template <void (XMAContextRecord::*Field)(u32) noexcept>
u32 SetValid(GuestPtr<void> context) {
  ContextRecord loaded = LoadContext(context);
  if (!loaded) return kFailure;
  (loaded.record.*Field)(1);
  loaded.Store();
  return kSuccess;
}

// Without a decoder the out word is left untouched.
u32 XMACreateContext(GuestPtr<void> out) {
  log::Write(g_kernel_log, log::kProgress, "XMACreateContext called!");
  XMADecoder* decoder = Decoder();
  if (!decoder) return kNoMemory;
  // Checked before the allocation, so a bad out address does not use up a context that the title
  // would never learn about.
  u8* word = GuestBytes(out.address(), 4, GuestAccess::kWrite);
  if (!word) return kFailure;
  const u32 context = decoder->AllocateContext();
  // Written in both cases: when no context could be allocated, the title reads 0 next to the
  // kNoMemory status.
  StoreBE<u32>(word, context);
  return context != 0 ? kSuccess : kNoMemory;
}

// Every check and address translation comes before the Store, so a failure leaves the guest's
// record as it was.
u32 XMAInitializeContext(GuestPtr<void> context, GuestPtr<void> init_block) {
  const u8* block = GuestBytes(init_block.address(), sizeof(XMAContextInit), GuestAccess::kRead);
  ContextRecord loaded = LoadContext(context);
  if (!block || !loaded) return kFailure;
  XMAContextInit init;
  // The fields are taken from this host copy, so they stay the same even if the title writes to
  // the block during the call.
  std::memcpy(&init, block, sizeof(init));

  GuestAddressSpace& space = Space();
  u32 input_physical[2] = {};
  const u32 inputs[2] = {init.input_buffer_0_ptr, init.input_buffer_1_ptr};
  for (u32 i = 0; i < 2; ++i) {
    // An input buffer of 0 means that none is given: its physical address stays 0 and is not
    // translated. With inputs {0, p}, only p can fail here.
    if (inputs[i] == 0) continue;
    input_physical[i] = space.GetPhysicalAddress(inputs[i]);
    if (input_physical[i] == kNoPhysicalAddress) {
      log::Write(g_kernel_log, log::kError, "XMAInitializeContext: Invalid input buffer {} virtual address {:08X}", i,
                 inputs[i]);
      return kFailure;
    }
  }
  // Unlike the inputs, an output pointer of 0 gets no exception and is translated like any other.
  const u32 output_physical = space.GetPhysicalAddress(init.output_buffer_ptr);
  if (output_physical == kNoPhysicalAddress) {
    log::Write(g_kernel_log, log::kError, "XMAInitializeContext: Invalid output buffer virtual address {:08X}",
               u32{init.output_buffer_ptr});
    return kFailure;
  }

  XMAContextRecord& r = loaded.record;
  // Drops everything that was loaded; the load served to check access and find the guest pointer.
  // Fields not set below, the buffer valid flags among them, return to their defaults, so the
  // title has to raise those flags afterwards.
  r = XMAContextRecord{};
  r.set_input_buffer_0_packet_count(init.InputBuffer0PacketCount());
  r.set_loop_count(init.LoopCount());
  r.set_output_buffer_block_count(init.OutputBufferBlockCount());
  r.set_input_buffer_1_packet_count(init.InputBuffer1PacketCount());
  r.set_loop_subframe_end(init.LoopSubframeEnd());
  r.set_loop_subframe_skip(init.LoopSubframeSkip());
  r.set_subframe_decode_count(init.SubframeDecodeCount());
  r.set_sample_rate(init.SampleRate());
  r.set_is_stereo(init.IsStereo());
  r.set_input_buffer_read_offset(init.InputBufferReadOffset());
  r.set_loop_start(init.LoopStart());
  r.set_loop_end(init.LoopEnd());
  // The init block holds virtual addresses, the record physical ones.
  r.set_input_buffer_0_ptr(input_physical[0]);
  r.set_input_buffer_1_ptr(input_physical[1]);
  r.set_output_buffer_ptr(output_physical);
  apu::AudioDump::WriteEvent(context.address(), "init rate_id=%u stereo=%u loop_start=%u loop_end=%u loop_count=%u",
                             init.SampleRate(), init.IsStereo(), init.LoopStart(), init.LoopEnd(), init.LoopCount());
  // Must come before the Clear. The other way round, the decoder could reset the old record, and
  // this write would then undo its work.
  loaded.Store();

  // The Clear: the context starts over (read offset 32, the ring zeroed).
  if (XMADecoder* decoder = Decoder()) {
    // The decoder's registers are addressed by the context's physical address, not by the guest
    // pointer the title passes.
    decoder->SetContextRegisterBit(XMADecoder::kClearOffset, space.GetPhysicalAddress(context.address()));
  }
  return kSuccess;
}

// The address goes to the decoder unchanged, with no check here. The title gets success even
// without a decoder.
u32 XMAReleaseContext(u32 context) {
  if (XMADecoder* decoder = Decoder()) decoder->ReleaseContext(context);
  return kSuccess;
}

// Sets the context's Kick bit and returns at once, without waiting for any decoding. The record is
// neither read nor checked here.
u32 XMAEnableContext(u32 context) {
  if (XMADecoder* decoder = Decoder()) {
    decoder->SetContextRegisterBit(XMADecoder::kKickOffset, Space().GetPhysicalAddress(context));
  }
  return kSuccess;
}

// Without a decoder nothing can be in use, so the call succeeds at once.
u32 XMADisableContext(GuestPtr<void> context, u32 wait) {
  XMADecoder* decoder = Decoder();
  if (!decoder) return kSuccess;
  // The Lock bit is set before the wait, so the request is already in place when BlockWhileInUse
  // looks at the context.
  decoder->SetContextRegisterBit(XMADecoder::kLockOffset, Space().GetPhysicalAddress(context.address()));
  // The flag is passed inverted: wait = 0 gives true, any other value false. A false result
  // reaches the title as kFailure.
  return decoder->BlockWhileInUse(context.address(), wait == 0) ? kSuccess : kFailure;
}

u32 XMASetOutputBufferReadOffset(GuestPtr<void> context, u32 offset) {
  ContextRecord loaded = LoadContext(context);
  if (!loaded) return kFailure;
  // Keeps the low 5 bits, so offsets run from 0 to 31: 33 (0x21) is stored as 1.
  loaded.record.set_output_buffer_read_offset(offset & 0x1F);
  loaded.Store();
  return kSuccess;
}

// Shared by both input buffer exports; Buffer picks the fields at compile time. The valid flag is
// left alone, so the title raises it with a separate call. A buffer address of 0 is translated
// too, unlike in XMAInitializeContext.
template <int Buffer>
u32 SetInputBuffer(GuestPtr<void> context, GuestPtr<void> buffer, u32 packet_count) {
  const u32 physical = Space().GetPhysicalAddress(buffer.address());
  if (physical == kNoPhysicalAddress) {
    log::Write(g_kernel_log, log::kError, "XMASetInputBuffer{}: Invalid buffer virtual address {:08X}", Buffer,
               buffer.address());
    return kFailure;
  }
  ContextRecord loaded = LoadContext(context);
  if (!loaded) return kFailure;
  if constexpr (Buffer == 0) {
    loaded.record.set_input_buffer_0_ptr(physical);
    // The count keeps 12 bits: 4095 is the largest that survives, and 4096 becomes 0.
    loaded.record.set_input_buffer_0_packet_count(packet_count & 0xFFF);
  } else {
    loaded.record.set_input_buffer_1_ptr(physical);
    loaded.record.set_input_buffer_1_packet_count(packet_count & 0xFFF);
  }
  loaded.Store();
  return kSuccess;
}
u32 XMASetInputBuffer0(GuestPtr<void> context, GuestPtr<void> buffer, u32 count) {
  return SetInputBuffer<0>(context, buffer, count);
}
u32 XMASetInputBuffer1(GuestPtr<void> context, GuestPtr<void> buffer, u32 count) {
  return SetInputBuffer<1>(context, buffer, count);
}

// Watches the guest record alone and does not ask the decoder. It has no time limit: the wait ends
// when both input buffers are invalid, when the busy marker is 0 or when the record can no longer
// be accessed, and 0 is returned each time.
u32 XMABlockWhileInUse(GuestPtr<void> context) {
  for (;;) {
    // Loaded afresh on every pass, since the copy does not follow later changes in guest memory.
    const ContextRecord loaded = LoadContext(context);
    if (!loaded) return 0;
    const XMAContextRecord& r = loaded.record;
    if ((!r.input_buffer_0_valid() && !r.input_buffer_1_valid()) || r.busy_marker() == 0) return 0;
    KernelThread::SleepFor(1000);
  }
}

// Replaces the five loop fields and keeps the rest of the record as loaded. No Clear follows,
// unlike in XMAInitializeContext, so the context is not started over.
u32 XMASetLoopData(GuestPtr<void> context, GuestPtr<void> loop_block) {
  const u8* block = GuestBytes(loop_block.address(), sizeof(XMALoopData), GuestAccess::kRead);
  ContextRecord loaded = LoadContext(context);
  // Both ranges must pass before anything changes, so a bad loop block leaves the old loop in
  // place.
  if (!block || !loaded) return kFailure;
  XMALoopData loop;
  std::memcpy(&loop, block, sizeof(loop));
  XMAContextRecord& r = loaded.record;
  r.set_loop_start(loop.LoopStart());
  r.set_loop_end(loop.LoopEnd());
  r.set_loop_count(loop.LoopCount());
  r.set_loop_subframe_end(loop.LoopSubframeEnd());
  r.set_loop_subframe_skip(loop.LoopSubframeSkip());
  apu::AudioDump::WriteEvent(context.address(), "setloop start=%u end=%u count=%u", loop.LoopStart(), loop.LoopEnd(),
                             loop.LoopCount());
  loaded.Store();
  return kSuccess;
}

u32 XMASetInputBufferReadOffset(GuestPtr<void> context, u32 offset) {
  ContextRecord loaded = LoadContext(context);
  if (!loaded) return kFailure;
  // Keeps the low 26 bits: 0x4000020 is stored as 0x20, which is 32.
  loaded.record.set_input_buffer_read_offset(offset & 0x3FFFFFF);
  loaded.Store();
  return kSuccess;
}

}  // namespace
}  // namespace kiv::kernel::xboxkrnl

// The exports made from GetField and SetValid are separate instantiations, one for each accessor.
// A further plain field getter needs only another line here.
KIV_WRAPPED_EXPORT(XMACreateContext, kiv::kernel::xboxkrnl::XMACreateContext)
KIV_WRAPPED_EXPORT(XMAInitializeContext, kiv::kernel::xboxkrnl::XMAInitializeContext)
KIV_WRAPPED_EXPORT(XMAReleaseContext, kiv::kernel::xboxkrnl::XMAReleaseContext)
KIV_WRAPPED_EXPORT(XMAEnableContext, kiv::kernel::xboxkrnl::XMAEnableContext)
KIV_WRAPPED_EXPORT(XMADisableContext, kiv::kernel::xboxkrnl::XMADisableContext)
KIV_WRAPPED_EXPORT(XMAGetOutputBufferWriteOffset, kiv::kernel::xboxkrnl::GetField<&kiv::apu::XMAContextRecord::output_buffer_write_offset>)
KIV_WRAPPED_EXPORT(XMASetOutputBufferReadOffset, kiv::kernel::xboxkrnl::XMASetOutputBufferReadOffset)
KIV_WRAPPED_EXPORT(XMAGetOutputBufferReadOffset, kiv::kernel::xboxkrnl::GetField<&kiv::apu::XMAContextRecord::output_buffer_read_offset>)
KIV_WRAPPED_EXPORT(XMASetOutputBufferValid, kiv::kernel::xboxkrnl::SetValid<&kiv::apu::XMAContextRecord::set_output_buffer_valid>)
KIV_WRAPPED_EXPORT(XMAIsOutputBufferValid, kiv::kernel::xboxkrnl::GetField<&kiv::apu::XMAContextRecord::output_buffer_valid>)
KIV_WRAPPED_EXPORT(XMASetInputBuffer0Valid, kiv::kernel::xboxkrnl::SetValid<&kiv::apu::XMAContextRecord::set_input_buffer_0_valid>)
KIV_WRAPPED_EXPORT(XMAIsInputBuffer0Valid, kiv::kernel::xboxkrnl::GetField<&kiv::apu::XMAContextRecord::input_buffer_0_valid>)
KIV_WRAPPED_EXPORT(XMASetInputBuffer1Valid, kiv::kernel::xboxkrnl::SetValid<&kiv::apu::XMAContextRecord::set_input_buffer_1_valid>)
KIV_WRAPPED_EXPORT(XMAIsInputBuffer1Valid, kiv::kernel::xboxkrnl::GetField<&kiv::apu::XMAContextRecord::input_buffer_1_valid>)
KIV_WRAPPED_EXPORT(XMASetInputBuffer0, kiv::kernel::xboxkrnl::XMASetInputBuffer0)
KIV_WRAPPED_EXPORT(XMASetInputBuffer1, kiv::kernel::xboxkrnl::XMASetInputBuffer1)
KIV_WRAPPED_EXPORT(XMAGetPacketMetadata, kiv::kernel::xboxkrnl::GetField<&kiv::apu::XMAContextRecord::packet_metadata>)
KIV_WRAPPED_EXPORT(XMABlockWhileInUse, kiv::kernel::xboxkrnl::XMABlockWhileInUse)
KIV_WRAPPED_EXPORT(XMASetLoopData, kiv::kernel::xboxkrnl::XMASetLoopData)
KIV_WRAPPED_EXPORT(XMASetInputBufferReadOffset, kiv::kernel::xboxkrnl::XMASetInputBufferReadOffset)
KIV_WRAPPED_EXPORT(XMAGetInputBufferReadOffset, kiv::kernel::xboxkrnl::GetField<&kiv::apu::XMAContextRecord::input_buffer_read_offset>)
