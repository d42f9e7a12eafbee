// ExGetXConfigSetting: the console configuration a title may read, answered from constants, the
// title's language and the kernel settings. There is no store; every other request is reported as
// unimplemented.
#include <array>
#include <optional>

#include "base/endian.h"
#include "kernel/kernel_services.h"
#include "kernel/log_categories.h"
#include "kernel/objects/thread_state.h"
#include "kernel/settings.h"
#include "kernel/title_runtime.h"
#include "kernel/xboxkrnl/export_frame.h"
#include "kernel/xboxkrnl/guest_read.h"
#include "kernel/xecrypt/guest_span.h"

namespace kiv::kernel::xboxkrnl {
namespace {

constexpr u32 kSuccess = 0;
constexpr u32 kBufferTooSmall = 0xC0000023;
constexpr u32 kAccessViolation = 0xC0000005;
constexpr u32 kInvalidCategory = 0xC00000EF;
constexpr u32 kInvalidSetting = 0xC00000F0;
constexpr u32 kNoBufferWithSize = 0xC00000F1;

constexpr u32 kEnglish = 1;
constexpr u32 kDefaultCountry = 103;

constexpr u16 kSecured = 2;
constexpr u16 kUser = 3;

struct Answer {
  std::array<u8, 4> bytes;
  u16 size;
};

constexpr Answer Word(u32 value) noexcept {
  return {{static_cast<u8>(value >> 24), static_cast<u8>(value >> 16), static_cast<u8>(value >> 8),
           static_cast<u8>(value)},
          4};
}
constexpr Answer Byte(u8 value) noexcept { return {{value, 0, 0, 0}, 1}; }

// The calling title's XLanguage.
u32 TitleLanguage() noexcept {
  const ThreadState* state = ThreadState::Get();
  return state && state->GetRuntime() ? state->GetRuntime()->GetUserLanguage() : kEnglish;
}

// The kernel setting, or its default while the module is not attached.
u32 UserCountry() noexcept {
  const KernelServices* services = GetKernelServices();
  return services && services->settings ? services->settings->user_country.Get() : kDefaultCountry;
}

std::optional<Answer> FindAnswer(u16 category, u16 setting) noexcept {
  if (category == kSecured) {
    if (setting == 2) return Word(0x00001000);
    return std::nullopt;
  }
  switch (setting) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 7:
      return Word(0);
    case 9:
      return Word(TitleLanguage());
    case 10:
      return Word(0x00040000);
    case 11:
      return Word(0x00010001);
    case 12:
      return Word(0x00000040);
    case 14:
      return Byte(static_cast<u8>(UserCountry()));
    case 25:
      return Byte(3);
    default:
      return std::nullopt;
  }
}

// The status, with the answer's size in *size (0 on failure).
u32 GetSetting(u16 category, u16 setting, u32 buffer, u16 buffer_size, u16* size) noexcept {
  *size = 0;
  if (category != kSecured && category != kUser) {
    log::Write(g_kernel_log, log::kWarning, "unimplemented: XConfig category 0x{:04X}", category);
    return kInvalidCategory;
  }
  const auto answer = FindAnswer(category, setting);
  if (!answer) {
    log::Write(g_kernel_log, log::kWarning, "unimplemented: XConfig {} setting 0x{:04X}",
               category == kSecured ? "SECURED" : "USER", setting);
    return kInvalidSetting;
  }
  if (buffer != 0) {
    if (buffer_size < answer->size) return kBufferTooSmall;
    if (!WriteGuestBytes(buffer, answer->bytes.data(), answer->size)) return kAccessViolation;
  } else if (buffer_size != 0) {
    return kNoBufferWithSize;
  }
  *size = answer->size;
  return kSuccess;
}

u32 ExGetXConfigSetting(u16 category, u16 setting, u32 buffer, u16 buffer_size, u32 size_out) noexcept {
  // A size out that cannot be written fails before anything else happens.
  if (size_out != 0 && !xecrypt::GuestOutput(size_out, sizeof(be<u16>))) return kAccessViolation;
  u16 size = 0;
  const u32 status = GetSetting(category, setting, buffer, buffer_size, &size);
  if (size_out != 0) WriteGuest(size_out, be<u16>(size));
  return status;
}

}  // namespace
}  // namespace kiv::kernel::xboxkrnl

KIV_WRAPPED_EXPORT(ExGetXConfigSetting, kiv::kernel::xboxkrnl::ExGetXConfigSetting)
