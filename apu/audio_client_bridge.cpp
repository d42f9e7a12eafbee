#include "apu/audio_client_bridge.h"

#include "base/status.h"
#include "kernel/title_runtime.h"

namespace kiv::apu {

AudioClientBridge::AudioClientBridge(kernel::TitleRuntime& runtime)
    : decoder_(std::make_unique<XMADecoder>(*runtime.GetState().GetFunctionDispatcher())) {}

AudioClientBridge::~AudioClientBridge() = default;

std::expected<void, Error> AudioClientBridge::StartAudioWorker() {
  const u32 status = decoder_->Setup();
  if (status != 0) return std::unexpected(kernel::StatusError(status));
  return {};
}

void AudioClientBridge::StopAudioWorker() { decoder_->Shutdown(); }

void AudioClientBridge::SetAudioPaused(bool paused) {
  if (paused) {
    decoder_->Pause();
  } else {
    decoder_->Resume();
  }
}

}  // namespace kiv::apu
