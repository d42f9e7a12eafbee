#pragma once
// Sets one of guest memory's boolean settings for the life of a test scope.
#include "kernel/memory/memory_settings.h"
#include "kernel/memory/memory_settings_testing.h"

namespace kiv::test {

enum class MemorySetting { kProtectZero, kProtectOnRelease, kScribbleHeap };

class ScopedMemorySetting {
 public:
  ScopedMemorySetting(MemorySetting which, bool value) : which_(which), previous_(Read(which)) { Write(which, value); }
  ~ScopedMemorySetting() { Write(which_, previous_); }
  ScopedMemorySetting(const ScopedMemorySetting&) = delete;
  ScopedMemorySetting& operator=(const ScopedMemorySetting&) = delete;

 private:
  static bool Read(MemorySetting which) {
    switch (which) {
      case MemorySetting::kProtectZero: return kernel::memory_settings::ProtectZero();
      case MemorySetting::kProtectOnRelease: return kernel::memory_settings::ProtectOnRelease();
      case MemorySetting::kScribbleHeap: return kernel::memory_settings::ScribbleHeap();
    }
    return false;
  }
  static void Write(MemorySetting which, bool value) {
    switch (which) {
      case MemorySetting::kProtectZero: kernel::memory_settings::SetProtectZeroForTesting(value); break;
      case MemorySetting::kProtectOnRelease: kernel::memory_settings::SetProtectOnReleaseForTesting(value); break;
      case MemorySetting::kScribbleHeap: kernel::memory_settings::SetScribbleHeapForTesting(value); break;
    }
  }

  MemorySetting which_;
  bool previous_;
};

}  // namespace kiv::test
