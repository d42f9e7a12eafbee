/*
 * Defines the log categories that kernel code writes to and the subset offered to the host logger.
 */
#include "kernel/log_categories.h"

namespace kiv::kernel {

log::LogCategory g_system_log{
    "system", "Kernel objects, guest threads, guest memory and modules, and the host threads and memory under them"};
log::LogCategory g_kernel_log{"kernel", "Kernel exports of xboxkrnl"};
log::LogCategory g_cpu_log{"cpu", "Function dispatch and the PPC context"};
log::LogCategory g_title_log{"title", "Debug output the title writes through DbgPrint and OutputDebugString"};
log::LogCategory g_apu_log{"apu", "APU emulation, XMA decoding and the audio output modules"};

namespace {
// Static storage keeps the span from RegisteredLogCategories valid after the call. A category
// missing here can still be written to by kernel code.
log::LogCategory* const kRegistered[] = {&g_kernel_log, &g_cpu_log, &g_title_log};
}

std::span<log::LogCategory* const> RegisteredLogCategories() noexcept { return kRegistered; }

}  // namespace kiv::kernel
