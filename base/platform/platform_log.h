#pragma once
// The log category of the platform layer (threads, waits, timers, fibers).
#include "base/log.h"

namespace kiv::platform {

extern log::LogCategory g_platform_log;

}  // namespace kiv::platform
