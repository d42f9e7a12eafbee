/*
 * Answers the title's language and country from the kernel settings on each call, falling back to
 * fixed values when no settings can be reached.
 */
#include "kernel/xboxkrnl/title_settings_standin.h"

#include "kernel/kernel_services.h"
#include "kernel/settings.h"

namespace kiv::kernel::xboxkrnl {
namespace {

constexpr u32 kEnglish = 1;
constexpr u32 kDefaultCountry = 103;

const KernelSettings* Settings() noexcept {
  // Missing services and missing settings both end as null, so callers have one case to test.
  const KernelServices* services = GetKernelServices();
  return services ? services->settings : nullptr;
}

}  // namespace

u32 TitleUserLanguage() noexcept {
  const KernelSettings* settings = Settings();
  const u32 language = settings ? settings->user_language.Get() : kEnglish;
  return language == 0 ? kEnglish : language;
}

u32 TitleUserCountry() noexcept {
  const KernelSettings* settings = Settings();
  return settings ? settings->user_country.Get() : kDefaultCountry;
}

}  // namespace kiv::kernel::xboxkrnl
