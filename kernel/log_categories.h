#pragma once
// The module's log categories. Only "kernel", "cpu" and "title" are registered with the host logger.
#include <span>

#include "base/log.h"

namespace kiv::kernel {

extern log::LogCategory g_system_log;  // "system": subsystems under the exports
extern log::LogCategory g_kernel_log;  // "kernel": kernel exports and the forwarding layer
extern log::LogCategory g_cpu_log;     // "cpu": function dispatch and unimplemented exports
extern log::LogCategory g_title_log;   // "title": the title's own debug output
extern log::LogCategory g_apu_log;     // "apu": audio

// The span handed to ILogger::RegisterCategories: kernel, cpu, title.
std::span<log::LogCategory* const> RegisteredLogCategories() noexcept;

}  // namespace kiv::kernel
