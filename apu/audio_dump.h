#pragma once
// The audio debug dump: when KIV_AUDIO_DUMP_DIR names a directory, the mixed render frames, the PCM
// each XMA context writes and a time-stamped log of XMA context events go to files there
// ("mix.f32", "xma_%08X.pcm", "events.csv"). One process-wide instance, made at the first call of
// any operation and never destroyed. With the dump off every operation costs one check.
//
// One mutex guards the files; it is never held while calling out, so it nests inside any caller's
// lock.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/types.h"

namespace kiv::apu {

class AudioDump {
 public:
  // Whether the dump is on (KIV_AUDIO_DUMP_DIR was set and not empty at the first call).
  static bool IsEnabled() noexcept;

  // Appends `count` floats, host order, to "mix.f32".
  static void WriteMix(const float* samples, u64 count);
  // Flushes "events.csv", "mix.f32" and every open PCM file.
  static void Flush();
  // Appends one event line for a context (the guest address of its record); the text is formatted
  // printf-style and cut to 255 characters.
  [[gnu::format(printf, 2, 3)]] static void WriteEvent(u32 context, const char* format, ...);
  // Appends PCM bytes to the context's "xma_%08X.pcm" and counts them; a length of 0 does nothing.
  static void WritePcm(u32 context, const void* bytes, u64 length);

  static constexpr size_t kMaxEventText = 255;
  static constexpr size_t kMaxLine = 319;

 private:
  AudioDump();
  static AudioDump& Instance() noexcept;
  void WriteEventLine(u32 context, const char* text);

  std::mutex dump_mutex_;
  std::filesystem::path directory_;
  std::unordered_map<u32, std::unique_ptr<std::ofstream>> pcm_streams_;
  std::unordered_map<u32, u64> pcm_bytes_;
  std::ofstream events_;
  std::ofstream mix_;
  u64 start_ns_ = 0;
};

}  // namespace kiv::apu
