/*
 * Plays the part of an audio output with no device: open streams are shared records found by id,
 * and one mutex guards them together with the refusal settings and the logs. A request for frames
 * runs the stream's callable with that mutex released, so the callable can hand its frame back
 * through SubmitFrame, which counts it and, while recording, copies it. Closing a stream takes it
 * out of the map, then waits until no thread is inside its callable.
 */
#include "host/standins/audio_output.h"

#include <algorithm>
#include <utility>

namespace kiv::host {

StandinAudioOutput::StandinAudioOutput(std::uint32_t client_queue_limit, std::uint32_t channels)
    : channels_(channels) {
  info_.client_queue_limit = client_queue_limit;
}

std::expected<std::uint32_t, Error> StandinAudioOutput::OpenStream(WakeCallback wake) {
  std::lock_guard lock(mutex_);
  // A set refusal is used up by this one call, and the refused open takes no id and is not logged
  // in opens_.
  if (open_refusal_) {
    Error refused{6, std::move(*open_refusal_), 0};
    open_refusal_.reset();
    return std::unexpected(std::move(refused));
  }
  const std::uint32_t id = next_stream_++;
  auto stream = std::make_shared<Stream>();
  stream->wake = std::move(wake);
  streams_.emplace(id, std::move(stream));
  opens_.push_back(id);
  // SubmitFrame uses this entry without checking that it exists, so every id put in streams_ must
  // get one here.
  accepted_.emplace(id, 0);
  return id;
}

void StandinAudioOutput::CloseStream(std::uint32_t stream_id) {
  std::shared_ptr<Stream> stream;
  {
    std::unique_lock lock(mutex_);
    auto it = streams_.find(stream_id);
    if (it == streams_.end()) return;
    stream = std::move(it->second);
    // With the id gone, new requests and submits no longer find the stream; the local pointer
    // keeps the record alive for the wait below.
    streams_.erase(it);
    closes_.push_back(stream_id);
    stream->open = false;
    // The wait gives up the mutex, which RequestFrames needs to take back before it can lower the
    // count.
    idle_.wait(lock, [&] { return stream->invoking == 0; });
  }
  // The callable goes here, outside the lock; no caller holds it any more.
}

std::expected<void, Error> StandinAudioOutput::SubmitFrame(std::uint32_t stream_id, const float* samples) {
  std::lock_guard lock(mutex_);
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return std::unexpected(Error{10, "no such stream", 0});
  // Tested after the lookup, so an unknown stream uses up no refusal: after RefuseFrames(2, ...),
  // two submits to open streams fail and the third is accepted.
  if (frames_to_refuse_ > 0) {
    --frames_to_refuse_;
    ++frames_refused_;
    return std::unexpected(Error{6, frame_refusal_, 0});
  }
  ++accepted_.find(stream_id)->second;  // made at the open: a discarded frame allocates nothing
  if (recording_) {
    Frame& frame = frames_.emplace_back();
    frame.stream_id = stream_id;
    std::copy_n(samples, kFrameSamples, frame.samples.begin());
  }
  return {};
}

void StandinAudioOutput::SetFrameRecording(bool on) {
  std::lock_guard lock(mutex_);
  recording_ = on;
}

void StandinAudioOutput::RefuseNextOpen(std::string message) {
  std::lock_guard lock(mutex_);
  open_refusal_ = std::move(message);
}

void StandinAudioOutput::RefuseFrames(std::uint32_t count, std::string message) {
  std::lock_guard lock(mutex_);
  frames_to_refuse_ = count;
  frame_refusal_ = std::move(message);
}

bool StandinAudioOutput::RequestFrames(std::uint32_t stream_id, std::uint32_t count) {
  std::unique_lock lock(mutex_);
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return false;
  std::shared_ptr<Stream> stream = it->second;
  for (std::uint32_t i = 0; i < count && stream->open; ++i) {
    ++stream->invoking;
    lock.unlock();
    stream->wake();
    lock.lock();
    // Only a closed stream can have a waiter. Closers of different streams share idle_, so all are
    // woken and each checks its own count.
    if (--stream->invoking == 0 && !stream->open) idle_.notify_all();
  }
  return true;
}

void StandinAudioOutput::RequestFrameFromEachStream() {
  // Walks the ids without holding the lock across a callable, and without allocating.
  std::uint32_t next = 0;
  for (;;) {
    std::uint32_t id = 0;
    {
      std::lock_guard lock(mutex_);
      // Finds the lowest open id not yet visited: with 1 and 3 open, next goes 0, 2, 4 and the
      // walk ends.
      auto it = streams_.lower_bound(next);
      if (it == streams_.end()) return;
      id = it->first;
    }
    RequestFrames(id, 1);
    // Adding one to the largest id would wrap to 0 and start the walk again.
    if (id == UINT32_MAX) return;
    next = id + 1;
  }
}

std::vector<std::uint32_t> StandinAudioOutput::Opens() const {
  std::lock_guard lock(mutex_);
  return opens_;
}

std::vector<std::uint32_t> StandinAudioOutput::Closes() const {
  std::lock_guard lock(mutex_);
  return closes_;
}

std::vector<StandinAudioOutput::Frame> StandinAudioOutput::Frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

std::size_t StandinAudioOutput::OpenStreamCount() const {
  std::lock_guard lock(mutex_);
  return streams_.size();
}

std::uint64_t StandinAudioOutput::FramesSubmitted(std::uint32_t stream_id) const {
  std::lock_guard lock(mutex_);
  auto it = accepted_.find(stream_id);
  return it == accepted_.end() ? 0 : it->second;
}

std::uint64_t StandinAudioOutput::FramesRefused() const {
  std::lock_guard lock(mutex_);
  return frames_refused_;
}

}  // namespace kiv::host
