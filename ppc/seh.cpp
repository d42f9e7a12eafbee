#include "ppc/seh.h"

#include <atomic>

namespace kiv::platform {
namespace {
constinit thread_local SEHThreadState t_seh_state{};
std::atomic<bool> g_seh_initialized{false};
}  // namespace

// Guest exceptions travel as host exceptions through the translated frames; nothing needs to be
// set up beyond noting that the kernel asked.
void SEHInitialize() noexcept { g_seh_initialized.store(true, std::memory_order_relaxed); }

SEHThreadState* GetSEHThreadState() noexcept { return &t_seh_state; }

}  // namespace kiv::platform
