#pragma once
// The audio device's clock for the stand-in output: a thread that asks every open stream for one
// frame at the device's frame rate (48,000 samples a second, 256 to a frame) until it is stopped.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "host/standins/audio_output.h"

namespace kiv::host {

class AudioClock {
 public:
  static constexpr std::uint32_t kSampleRate = 48'000;
  static constexpr std::uint32_t kSamplesPerFrame = 256;

  explicit AudioClock(StandinAudioOutput& output);
  ~AudioClock() { Stop(); }
  AudioClock(const AudioClock&) = delete;
  AudioClock& operator=(const AudioClock&) = delete;

  // Ends the thread after its current tick; safe to repeat.
  void Stop();
  std::uint64_t Ticks() const;

 private:
  void Run(std::stop_token stop);

  StandinAudioOutput& output_;
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  std::uint64_t ticks_ = 0;
  std::jthread thread_;  // last: it starts once the rest is built
};

}  // namespace kiv::host
