// The XAudio render-driver exports: the speaker configuration, the two voice-category queries, and
// the registration, frame submission and release of render-driver clients through the title's
// audio client bridge. A client handle is 0x41550000 | slot; only its low half is read back.
//
// Guest words are checked before they are touched: an unreadable callback record or an unwritable
// handle word refuses the registration with 0x80070057, and an unwritable result word of the three
// queries is left alone (the export still returns 0).
#include <bit>
#include <cstdlib>
#include <mutex>

#include "apu/audio_client_bridge.h"
#include "base/endian.h"
#include "base/log.h"
#include "base/status.h"
#include "kernel/log_categories.h"
#include "kernel/memory/guest_range.h"
#include "kernel/objects/kernel_thread.h"
#include "kernel/title_runtime.h"
#include "kernel/xboxkrnl/calling_thread_state.h"
#include "kernel/xboxkrnl/export_frame.h"

namespace kiv::kernel::xboxkrnl {
namespace {

constexpr u32 kSuccess = 0;
constexpr u32 kInvalidArgument = 0x80070057u;
constexpr u32 kUnsuccessful = 0xC0000001u;
constexpr u32 kClientHandleTag = 0x41550000u;
constexpr u32 kSixChannelConfig = 0x00010001u;
constexpr u32 kStereoConfig = 0x00000001u;
constexpr u32 kTracedSubmissions = 10;

apu::AudioClientBridge* Bridge() { return CallingRuntime().GetState().GetAudioClientBridge(); }

u8* GuestWord(u32 address, GuestAccess access) {
  auto bytes = CheckGuestRange(CallingAddressSpace(), address, 4, access);
  return bytes ? bytes->data() : nullptr;
}

void StoreResult(u32 address, u32 value) {
  if (u8* word = GuestWord(address, GuestAccess::kWrite)) StoreBE<u32>(word, value);
}

// The override that KIV_SPEAKER_CONFIG gives, read at the first query of the process and kept.
struct SpeakerOverride {
  u32 value = 0;
  bool present = false;
};

const SpeakerOverride& GetSpeakerOverride() {
  static std::once_flag once;
  static SpeakerOverride override_value;
  std::call_once(once, [] {
    const char* text = std::getenv("KIV_SPEAKER_CONFIG");
    if (!text || *text == '\0') return;
    // unsigned long is 64 bits here: what does not fit the guest's word is clamped as an overflow is.
    const unsigned long parsed = std::strtoul(text, nullptr, 16);
    override_value.value = parsed > 0xFFFFFFFFul ? 0xFFFFFFFFu : static_cast<u32>(parsed);
    override_value.present = true;
  });
  return override_value;
}

u32 XAudioGetSpeakerConfig(GuestPtr<void> result) {
  const SpeakerOverride& override_value = GetSpeakerOverride();
  u32 config = kStereoConfig;
  if (override_value.present) {
    config = override_value.value;
  } else if (apu::AudioClientBridge* bridge = Bridge(); bridge && bridge->GetOutputChannels() == 6) {
    config = kSixChannelConfig;
  }
  StoreResult(result.address(), config);
  return kSuccess;
}

u32 XAudioGetVoiceCategoryVolumeChangeMask(Unused, u32 mask) {
  KernelThread::SleepFor(1);
  StoreResult(mask, 0);
  return kSuccess;
}

u32 XAudioGetVoiceCategoryVolume(Unused, u32 volume) {
  StoreResult(volume, std::bit_cast<u32>(1.0f));
  return kSuccess;
}

u32 XAudioRegisterRenderDriverClient(GuestPtr<void> callback_record, GuestPtr<void> handle_word) {
  GuestAddressSpace& space = CallingAddressSpace();
  log::Write(g_kernel_log, log::kDetail, "XAudioRegisterRenderDriverClient called! callback_ptr={:08X} driver_ptr={:08X}",
             callback_record.address(), handle_word.address());
  if (!callback_record) return kInvalidArgument;
  const auto record = CheckGuestRange(space, callback_record.address(), 8, GuestAccess::kRead);
  if (!record) return kInvalidArgument;
  const u32 callback = LoadBE<u32>(record->data());
  const u32 callback_arg = LoadBE<u32>(record->data() + 4);
  if (callback == 0) return kInvalidArgument;
  apu::AudioClientBridge* bridge = Bridge();
  if (!bridge) return kUnsuccessful;
  u8* handle = GuestWord(handle_word.address(), GuestAccess::kWrite);
  if (!handle) return kInvalidArgument;
  auto slot = bridge->RegisterRenderClient(callback, callback_arg);
  if (!slot) return ToXStatus(slot.error());
  StoreBE<u32>(handle, kClientHandleTag | *slot);
  return kSuccess;
}

u32 XAudioUnregisterRenderDriverClient(u32 client) {
  if (apu::AudioClientBridge* bridge = Bridge()) bridge->UnregisterRenderClient(client & 0xFFFF);
  return kSuccess;
}

u32 XAudioSubmitRenderDriverFrame(u32 client, u32 frame) {
  TitleRuntime& runtime = CallingRuntime();
  // A test and then an increment: calls racing on the last traced one may log a line or two more.
  std::atomic<u32>& traced = runtime.GetState().GetTraceCounter();
  if (traced.load(std::memory_order_relaxed) < kTracedSubmissions) {
    log::Write(g_kernel_log, log::kDetail, "XAudioSubmitRenderDriverFrame: driver={:08X} samples={:08X}", client, frame);
    traced.fetch_add(1, std::memory_order_relaxed);
  }
  if (apu::AudioClientBridge* bridge = runtime.GetState().GetAudioClientBridge())
    bridge->SubmitRenderFrame(client & 0xFFFF, frame);
  return kSuccess;
}

}  // namespace
}  // namespace kiv::kernel::xboxkrnl

KIV_WRAPPED_EXPORT(XAudioGetSpeakerConfig, kiv::kernel::xboxkrnl::XAudioGetSpeakerConfig)
KIV_WRAPPED_EXPORT(XAudioGetVoiceCategoryVolumeChangeMask, kiv::kernel::xboxkrnl::XAudioGetVoiceCategoryVolumeChangeMask)
KIV_WRAPPED_EXPORT(XAudioGetVoiceCategoryVolume, kiv::kernel::xboxkrnl::XAudioGetVoiceCategoryVolume)
KIV_WRAPPED_EXPORT(XAudioRegisterRenderDriverClient, kiv::kernel::xboxkrnl::XAudioRegisterRenderDriverClient)
KIV_WRAPPED_EXPORT(XAudioUnregisterRenderDriverClient, kiv::kernel::xboxkrnl::XAudioUnregisterRenderDriverClient)
KIV_WRAPPED_EXPORT(XAudioSubmitRenderDriverFrame, kiv::kernel::xboxkrnl::XAudioSubmitRenderDriverFrame)
