#pragma once
// Registration of the host machine code that translated guest code lives in. The test is
// lock-free and async-signal-safe: the suspension signal handler asks it about the instruction a
// thread was interrupted at. With nothing registered it answers false.
#include <cstddef>
#include <cstdint>
#include <span>

namespace kiv::ppc {

// The most spans registered at once.
inline constexpr size_t kMaximumRecompiledCodeSpans = 256;

// Registers a span of translated host code. False for an empty span or when no slot is left.
bool AddRecompiledCode(std::span<const std::byte> code);
// Removes a span registered before (the same pointer and length). False when it was not registered.
bool RemoveRecompiledCode(std::span<const std::byte> code);
// Whether the host address lies in a registered span.
bool IsRecompiledCode(uintptr_t address) noexcept;

}  // namespace kiv::ppc
