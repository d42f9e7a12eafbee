#include "host/standins/audio_clock.h"

#include <chrono>

namespace kiv::host {

AudioClock::AudioClock(StandinAudioOutput& output)
    : output_(output), thread_([this](std::stop_token stop) { Run(std::move(stop)); }) {}

void AudioClock::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

std::uint64_t AudioClock::Ticks() const {
  std::lock_guard lock(mutex_);
  return ticks_;
}

void AudioClock::Run(std::stop_token stop) {
  using namespace std::chrono;
  // Each tick's time is counted from the start, so the rate does not drift with late wake-ups.
  const auto start = steady_clock::now();
  std::unique_lock lock(mutex_);
  for (std::uint64_t tick = 1;; ++tick) {
    const auto due = start + nanoseconds(tick * kSamplesPerFrame * 1'000'000'000ull / kSampleRate);
    wake_.wait_until(lock, stop, due, [] { return false; });
    if (stop.stop_requested()) return;
    lock.unlock();
    output_.RequestFrameFromEachStream();
    lock.lock();
    ticks_ = tick;
  }
}

}  // namespace kiv::host
