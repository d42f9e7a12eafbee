#pragma once
// What several harnesses share: a log sink that drops everything (refusals are the common case
// under fuzzing; writing each one would slow the runs and bury the findings), one guest address
// space per fuzzing process (mapping one costs far more than running an input), and a check that
// stops the run with a message, which libFuzzer reports as a crash with its reproducer.
#include <string_view>

#include "kernel/memory/address_space.h"

namespace kiv::fuzz {

// Installs the silent sink once; later calls do nothing.
void SilenceLog();

// The process's guest address space, initialised on first use and kept for the whole run.
kernel::GuestAddressSpace& AddressSpace();

// Binds a guest thread state (over that address space, with a stand-in runtime that nothing reads)
// to the calling thread for the rest of the run, as code that must run on a guest thread requires.
void BindGuestThread();

[[noreturn]] void Fail(std::string_view what);

inline void Check(bool condition, std::string_view what) {
  if (!condition) [[unlikely]] Fail(what);
}

}  // namespace kiv::fuzz
