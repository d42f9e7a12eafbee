#include "apu/audio_client_bridge.h"

#include <mutex>

#include "base/status.h"
#include "kernel/title_runtime.h"

namespace kiv::apu {
namespace {

std::mutex g_failure_mutex;
std::optional<Error> g_start_failure;

}  // namespace

void AudioClientBridge::FailStartsForTesting(std::optional<Error> error) {
  std::lock_guard lock(g_failure_mutex);
  g_start_failure = std::move(error);
}

AudioClientBridge::AudioClientBridge(kernel::TitleRuntime& runtime)
    : decoder_(std::make_unique<XMADecoder>(*runtime.GetState().GetFunctionDispatcher())) {}

AudioClientBridge::~AudioClientBridge() = default;

std::expected<void, Error> AudioClientBridge::StartAudioWorker() {
  {
    std::lock_guard lock(g_failure_mutex);
    if (g_start_failure) return std::unexpected(*g_start_failure);
  }
  const u32 status = decoder_->Setup();
  if (status != 0) return std::unexpected(kernel::StatusError(status));
  return {};
}

void AudioClientBridge::StopAudioWorker() { decoder_->Shutdown(); }

void AudioClientBridge::Shutdown() { decoder_->Shutdown(); }

void AudioClientBridge::SetAudioPaused(bool paused) {
  paused_ = paused;
  if (paused) {
    decoder_->Pause();
  } else {
    decoder_->Resume();
  }
}

}  // namespace kiv::apu
