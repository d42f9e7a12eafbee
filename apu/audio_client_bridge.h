#pragma once
// The title's audio client bridge, as far as the XMA decoder block needs it: it owns the decoder,
// sets it up when the audio worker starts, pauses and resumes it with the worker and shuts it down
// when the worker stops. The render clients, the Audio Worker and the audio module's streams join
// this class when the audio client bridge is built in full; until then this is the whole of it.
#include <expected>
#include <memory>
#include <optional>

#include "apu/xma_decoder.h"
#include "kiv/error.h"

namespace kiv::kernel {
class TitleRuntime;
}

namespace kiv::apu {

class AudioClientBridge {
 public:
  // The decoder is made over the title's function dispatcher, which the title runtime must have.
  explicit AudioClientBridge(kernel::TitleRuntime& runtime);
  ~AudioClientBridge();
  AudioClientBridge(const AudioClientBridge&) = delete;
  AudioClientBridge& operator=(const AudioClientBridge&) = delete;

  // Sets the decoder up; its non-zero status as the error.
  std::expected<void, Error> StartAudioWorker();
  void StopAudioWorker();
  // The last step before the bridge is destroyed: nothing of the title's audio runs afterwards.
  void Shutdown();
  void SetAudioPaused(bool paused);
  bool IsAudioPaused() const noexcept { return paused_; }

  // Makes every later StartAudioWorker of the process fail with this error (none: start normally).
  static void FailStartsForTesting(std::optional<Error> error);

  XMADecoder* GetDecoder() noexcept { return decoder_.get(); }

 private:
  std::unique_ptr<XMADecoder> decoder_;
  bool paused_ = false;
};

}  // namespace kiv::apu
