#pragma once
// Test-only switches for the memory settings.
namespace kiv::kernel::memory_settings {
void SetProtectZeroForTesting(bool on) noexcept;
void SetProtectOnReleaseForTesting(bool on) noexcept;
void SetScribbleHeapForTesting(bool on) noexcept;
}  // namespace kiv::kernel::memory_settings
