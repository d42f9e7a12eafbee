#pragma once
// Stand-in for the audio output module: streams with no device behind them. It records the streams
// it opens and closes and the frames submitted to them, can be told to refuse the next open or the
// next frames, and asks a stream for frames on the caller's thread (RequestFrames) as the device's
// clock would (AudioClock does so on a thread of its own).
//
// It keeps the module's CloseStream contract: once CloseStream returns, that stream's callable is
// never invoked again and is not running. A callable must therefore not close its own stream.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kiv/siblings.h"

namespace kiv::host {

class StandinAudioOutput final : public apu::IAudioSystem {
 public:
  struct Frame {
    std::uint32_t stream_id = 0;
    std::array<float, kFrameSamples> samples{};
  };

  explicit StandinAudioOutput(std::uint32_t client_queue_limit = 8, std::uint32_t channels = 2);

  const apu::AudioSystemInfo& GetInfo() const override { return info_; }
  std::expected<std::uint32_t, Error> OpenStream(WakeCallback wake) override;
  void CloseStream(std::uint32_t stream_id) override;
  std::expected<void, Error> SubmitFrame(std::uint32_t stream_id, const float* samples) override;
  std::uint32_t GetChannelCount() const override { return channels_.load(std::memory_order_relaxed); }

  // Set before a bridge is built on it: the bridge reads the limit once.
  void SetClientQueueLimit(std::uint32_t limit) { info_.client_queue_limit = limit; }
  void SetChannelCount(std::uint32_t channels) { channels_.store(channels, std::memory_order_relaxed); }
  // Off: accepted frames are counted but their samples are not kept (a long run, a benchmark).
  void SetFrameRecording(bool on);

  // The next OpenStream fails with this message; later ones open again.
  void RefuseNextOpen(std::string message);
  // The next `count` SubmitFrame calls, on any stream, fail with this message.
  void RefuseFrames(std::uint32_t count, std::string message);

  // Invokes the stream's callable `count` times on this thread, fewer when the stream is closed
  // meanwhile; false for a stream that is not open.
  bool RequestFrames(std::uint32_t stream_id, std::uint32_t count = 1);
  // One request to every open stream.
  void RequestFrameFromEachStream();

  std::vector<std::uint32_t> Opens() const;   // ids handed out, in order
  std::vector<std::uint32_t> Closes() const;  // ids closed, in order
  std::vector<Frame> Frames() const;          // accepted frames, in order, while recording is on
  std::size_t OpenStreamCount() const;
  std::uint64_t FramesSubmitted(std::uint32_t stream_id) const;  // accepted, recorded or not
  std::uint64_t FramesRefused() const;

 private:
  struct Stream {
    WakeCallback wake;
    std::uint32_t invoking = 0;  // callers inside `wake` now
    bool open = true;
  };

  apu::AudioSystemInfo info_;
  std::atomic<std::uint32_t> channels_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;  // a stream's last invocation ended
  std::map<std::uint32_t, std::shared_ptr<Stream>> streams_;
  std::uint32_t next_stream_ = 1;
  std::optional<std::string> open_refusal_;
  std::uint32_t frames_to_refuse_ = 0;
  std::string frame_refusal_;
  bool recording_ = true;
  std::vector<std::uint32_t> opens_;
  std::vector<std::uint32_t> closes_;
  std::vector<Frame> frames_;
  std::map<std::uint32_t, std::uint64_t> accepted_;  // per stream id, closed ones too
  std::uint64_t frames_refused_ = 0;
};

}  // namespace kiv::host
