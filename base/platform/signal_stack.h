#pragma once
// Every thread that can fault in guest memory, or take the suspension signal, gets an alternate
// signal stack, so a handler runs even when the fault came from a deep or exhausted stack.

namespace kiv::platform {

// Gives the calling thread a 64 KiB alternate signal stack (with a guard page below it) unless it
// already has one: its own, or one a sanitizer runtime installed. Idempotent per thread; the stack
// is switched off and freed when the thread ends. Returns false when no stack could be set up.
bool EnsureAlternateSignalStack() noexcept;

}  // namespace kiv::platform
