#pragma once
// Stand-in for the audio output module: streams that keep their wake-up callables and count the
// frames submitted to them, with no device behind them. Opening a stream can be made to fail.
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "kiv/siblings.h"

namespace kiv::host {

class StandinAudioOutput final : public apu::IAudioSystem {
 public:
  explicit StandinAudioOutput(std::uint32_t client_queue_limit = 8, std::uint32_t channels = 2);

  const apu::AudioSystemInfo& GetInfo() const override { return info_; }
  std::expected<std::uint32_t, Error> OpenStream(WakeCallback wake) override;
  void CloseStream(std::uint32_t stream_id) override;
  std::expected<void, Error> SubmitFrame(std::uint32_t stream_id, const float* samples) override;
  std::uint32_t GetChannelCount() const override { return channels_; }

  void FailOpen(std::optional<Error> error);
  // Calls the stream's wake-up callable as the device would; false for an unknown stream.
  bool Wake(std::uint32_t stream_id);
  std::size_t OpenStreamCount() const;
  std::uint64_t FramesSubmitted(std::uint32_t stream_id) const;

 private:
  struct Stream {
    std::shared_ptr<WakeCallback> wake;
    std::uint64_t frames = 0;
  };

  apu::AudioSystemInfo info_;
  std::uint32_t channels_;
  mutable std::mutex mutex_;
  std::optional<Error> open_failure_;
  std::map<std::uint32_t, Stream> streams_;
  std::uint32_t next_stream_ = 1;
};

}  // namespace kiv::host
