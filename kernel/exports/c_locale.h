#pragma once
// The "C" locale object of the title shims: case folding and number parsing as the console's run-time
// does them, whatever locale the host program has set.
#include <locale.h>

namespace kiv::kernel::shims {

// Made on first use (thread-safe), kept for the life of the process.
locale_t CLocale() noexcept;

}  // namespace kiv::kernel::shims
