#pragma once
// Sets one of the runtime's boolean settings for the life of a test scope, through the settings
// framework as the host would (parse, then commit).
#include "kernel/settings.h"

namespace kiv::test {

class ScopedBoolSetting {
 public:
  ScopedBoolSetting(kernel::BoolSetting& setting, bool value) : setting_(setting), previous_(setting.Get()) {
    Set(value);
  }
  ~ScopedBoolSetting() { Set(previous_); }
  ScopedBoolSetting(const ScopedBoolSetting&) = delete;
  ScopedBoolSetting& operator=(const ScopedBoolSetting&) = delete;

 private:
  void Set(bool value) {
    setting_.Parse(value ? "true" : "false");
    setting_.Commit();
  }

  kernel::BoolSetting& setting_;
  bool previous_;
};

enum class MemorySetting { kProtectZero, kProtectOnRelease, kScribbleHeap };

inline kernel::BoolSetting& MemorySettingRef(MemorySetting which) {
  auto& settings = kernel::GetRuntimeSettings();
  switch (which) {
    case MemorySetting::kProtectZero: return settings.protect_zero;
    case MemorySetting::kProtectOnRelease: return settings.protect_on_release;
    case MemorySetting::kScribbleHeap: break;
  }
  return settings.scribble_heap;
}

class ScopedMemorySetting : public ScopedBoolSetting {
 public:
  ScopedMemorySetting(MemorySetting which, bool value) : ScopedBoolSetting(MemorySettingRef(which), value) {}
};

}  // namespace kiv::test
