/*
 * Holds the one definition behind the header's extern log category.
 */
#include "base/platform/platform_log.h"

namespace kiv::platform {

log::LogCategory g_platform_log{"platform", "host threads, waits, timers and fibers"};

}  // namespace kiv::platform
