#pragma once
// Stand-in until the title runtime answers these itself (TitleRuntime::GetUserLanguage and the
// title's view of the console settings): the kernel settings' live values, or their defaults while
// the module is not attached.
#include "base/types.h"

namespace kiv::kernel::xboxkrnl {

// The title's XLanguage: the kernel setting user_language, with 0 (follow the host) as English (1).
u32 TitleUserLanguage() noexcept;
// The kernel setting user_country.
u32 TitleUserCountry() noexcept;

}  // namespace kiv::kernel::xboxkrnl
