// The XeKeys services that titles use without the key vault: HMAC-SHA-1 under the module's slot 0x19
// key, and AES-128 key wrapping under its obscuring key, with the wrapped keys then used for CBC or
// HMAC. The two keys come from the "kernel" settings; an unwrapped title key lives only on this
// call's stack. A span that fails its check gets the invalid-parameter status and nothing is written.
#include <cstring>

#include "kernel/kernel_services.h"
#include "kernel/log_categories.h"
#include "kernel/settings.h"
#include "kernel/xboxkrnl/export_frame.h"
#include "kernel/xecrypt/aes.h"
#include "kernel/xecrypt/guest_span.h"
#include "kernel/xecrypt/hmac_sha1.h"

namespace kiv::kernel::xecrypt {
namespace {

constexpr u32 kStatusSuccess = 0;
constexpr u32 kStatusUnsuccessful = 0xC0000001;
constexpr u32 kStatusInvalidParameter = 0xC000000D;
constexpr u32 kSlot19 = 0x19;
constexpr u32 kMacSize = 20;

// The attached module's key settings, or their defaults while no module is attached.
Key16 SettingKey(KeySetting KernelSettings::*member) {
  const KernelServices* services = GetKernelServices();
  if (services && services->settings) return (services->settings->*member).GetValue();
  static const KernelSettings defaults;
  return (defaults.*member).GetDefault();
}

// The three input spans and the output of an HMAC export; a span at address 0 is skipped.
struct MacSpans {
  std::span<const u8> data[3];
  std::span<u8> mac;
};

std::optional<MacSpans> CheckMacSpans(u32 input1, u32 length1, u32 input2, u32 length2, u32 input3, u32 length3,
                                      u32 output, u32 output_length) {
  const auto d1 = OptionalGuestInput(input1, length1);
  const auto d2 = OptionalGuestInput(input2, length2);
  const auto d3 = OptionalGuestInput(input3, length3);
  const auto mac = GuestOutput(output, std::min(output_length, kMacSize));
  if (!d1 || !d2 || !d3 || !mac) return std::nullopt;
  return MacSpans{{*d1, *d2, *d3}, *mac};
}

void Mac(const Key16& key, const MacSpans& spans) {
  HmacSha1Digest(key.data(), 16, spans.data[0].data(), static_cast<u32>(spans.data[0].size()), spans.data[1].data(),
                 static_cast<u32>(spans.data[1].size()), spans.data[2].data(), static_cast<u32>(spans.data[2].size()),
                 spans.mac.data(), static_cast<u32>(spans.mac.size()));
}

// The title key inside a wrapped key: one AES-128 block decrypted under the obscuring key.
Key16 Unwrap(const u8* wrapped) {
  AesState128 state;
  const Key16 obscuring = SettingKey(&KernelSettings::xekeys_obscuring_key);
  AesKeyExpand128(state, obscuring.data());
  Key16 key;
  AesEcbBlock(state, wrapped, key.data(), 0);
  return key;
}

u32 XeKeysHmacSha(u32 key_index, u32 input1, u32 length1, u32 input2, u32 length2, u32 input3, u32 length3,
                  u32 output, xboxkrnl::DeferredWord output_length) noexcept {
  if (key_index != kSlot19) return kStatusUnsuccessful;  // before the stack argument is read
  const auto spans = CheckMacSpans(input1, length1, input2, length2, input3, length3, output, output_length.Read());
  if (!spans) return kStatusInvalidParameter;
  Mac(SettingKey(&KernelSettings::xekeys_slot19_hmac_key), *spans);
  return kStatusSuccess;
}

u32 XeKeysObscureKey(u32 input, u32 output) noexcept {
  const auto in = GuestInput(input, 16);
  const auto out = GuestOutput(output, 16);
  if (!in || !out) return kStatusInvalidParameter;
  AesState128 state;
  const Key16 obscuring = SettingKey(&KernelSettings::xekeys_obscuring_key);
  AesKeyExpand128(state, obscuring.data());
  AesEcbBlock(state, in->data(), out->data(), 1);
  return kStatusSuccess;
}

u32 XeKeysAesCbcUsingKey(u32 wrapped_key, u32 input, u32 length, u32 output, u32 feed, u32 encrypt) noexcept {
  const u64 bytes = length & ~u64{15};
  const auto wrapped = GuestInput(wrapped_key, 16);
  const auto in = GuestInput(input, bytes);
  const auto out = GuestOutput(output, bytes);
  const auto chain = GuestOutput(feed, 16);
  if (!wrapped || !in || !out || !chain) return kStatusInvalidParameter;
  Key16 key = Unwrap(wrapped->data());
  AesState128 state;
  AesKeyExpand128(state, key.data());
  AesCbcCrypt(state, in->data(), bytes, out->data(), chain->data(), encrypt);
  return kStatusSuccess;
}

u32 XeKeysHmacShaUsingKey(u32 wrapped_key, u32 input1, u32 length1, u32 input2, u32 length2, u32 input3, u32 length3,
                          u32 output, xboxkrnl::DeferredWord output_length) noexcept {
  if (wrapped_key == 0) return kStatusInvalidParameter;  // before the stack argument is read
  const auto wrapped = GuestInput(wrapped_key, 16);
  const auto spans = CheckMacSpans(input1, length1, input2, length2, input3, length3, output, output_length.Read());
  if (!wrapped || !spans) return kStatusInvalidParameter;
  Mac(Unwrap(wrapped->data()), *spans);
  return kStatusSuccess;
}

// Not implemented: they report it on every call and succeed without signing or verifying, as titles
// expect of them.
u32 XeKeysConsolePrivateKeySign() noexcept {
  log::Write(g_kernel_log, 4, "unimplemented: XeKeysConsolePrivateKeySign");
  return kStatusSuccess;
}

u32 XeKeysConsoleSignatureVerification() noexcept {
  log::Write(g_kernel_log, 4, "unimplemented: XeKeysConsoleSignatureVerification");
  return kStatusSuccess;
}

}  // namespace
}  // namespace kiv::kernel::xecrypt

KIV_WRAPPED_EXPORT(XeKeysHmacSha, kiv::kernel::xecrypt::XeKeysHmacSha)
KIV_WRAPPED_EXPORT(XeKeysObscureKey, kiv::kernel::xecrypt::XeKeysObscureKey)
KIV_WRAPPED_EXPORT(XeKeysAesCbcUsingKey, kiv::kernel::xecrypt::XeKeysAesCbcUsingKey)
KIV_WRAPPED_EXPORT(XeKeysHmacShaUsingKey, kiv::kernel::xecrypt::XeKeysHmacShaUsingKey)
KIV_WRAPPED_EXPORT(XeKeysConsolePrivateKeySign, kiv::kernel::xecrypt::XeKeysConsolePrivateKeySign)
KIV_WRAPPED_EXPORT(XeKeysConsoleSignatureVerification, kiv::kernel::xecrypt::XeKeysConsoleSignatureVerification)
