#include "kernel/exports/c_locale.h"

namespace kiv::kernel::shims {

locale_t CLocale() noexcept {
  // LC_ALL_MASK: strcasecmp_l reads the character classes, strtod_l the numeric category.
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  return locale;
}

}  // namespace kiv::kernel::shims
