#pragma once
// The process's CPU affinity.

namespace kiv::platform {

// Lets every thread of the process run on every CPU the process may use, so that a host that
// pinned itself does not pin the title's threads, which inherit the loading thread's mask.
void WidenProcessAffinity() noexcept;

}  // namespace kiv::platform
