#include "host/standins/audio_output.h"

#include <memory>

namespace kiv::host {

StandinAudioOutput::StandinAudioOutput(std::uint32_t client_queue_limit, std::uint32_t channels) : channels_(channels) {
  info_.client_queue_limit = client_queue_limit;
}

std::expected<std::uint32_t, Error> StandinAudioOutput::OpenStream(WakeCallback wake) {
  std::lock_guard lock(mutex_);
  if (open_failure_) return std::unexpected(*open_failure_);
  std::uint32_t id = next_stream_++;
  streams_[id] = Stream{std::make_shared<WakeCallback>(std::move(wake)), 0};
  return id;
}

void StandinAudioOutput::CloseStream(std::uint32_t stream_id) {
  std::lock_guard lock(mutex_);
  streams_.erase(stream_id);
}

std::expected<void, Error> StandinAudioOutput::SubmitFrame(std::uint32_t stream_id, const float*) {
  std::lock_guard lock(mutex_);
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return std::unexpected(Error{10, "no such stream", 0});
  ++it->second.frames;
  return {};
}

void StandinAudioOutput::FailOpen(std::optional<Error> error) {
  std::lock_guard lock(mutex_);
  open_failure_ = std::move(error);
}

bool StandinAudioOutput::Wake(std::uint32_t stream_id) {
  std::shared_ptr<WakeCallback> wake;
  {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(stream_id);
    if (it == streams_.end()) return false;
    wake = it->second.wake;
  }
  (*wake)();
  return true;
}

std::size_t StandinAudioOutput::OpenStreamCount() const {
  std::lock_guard lock(mutex_);
  return streams_.size();
}

std::uint64_t StandinAudioOutput::FramesSubmitted(std::uint32_t stream_id) const {
  std::lock_guard lock(mutex_);
  auto it = streams_.find(stream_id);
  return it == streams_.end() ? 0 : it->second.frames;
}

}  // namespace kiv::host
