#pragma once
// The title's audio client bridge: up to eight XAudio render-driver clients, each a stream of the
// host audio module whose frame requests wake the "Audio Worker" guest thread, which runs the
// client's render callback; the frames the callbacks submit go to the stream in host byte order.
// It also owns the XMA decoder and carries it through start, pause and stop.
#include <array>
#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "apu/xma_decoder.h"
#include "base/platform/event.h"
#include "base/platform/fence.h"
#include "base/platform/ranked_mutex.h"
#include "base/platform/semaphore.h"
#include "base/platform/wait_handle.h"
#include "kiv/error.h"
#include "kiv/siblings.h"

namespace kiv::kernel {
class TitleRuntime;
}

namespace kiv::apu {

struct AudioClientRecord {
  u32 stream_id = 0;
  u32 callback = 0;      // guest address of the render callback
  u32 callback_arg = 0;  // host order
  u32 arg_cell = 0;      // guest system heap word holding callback_arg big-endian
  u8 in_use = 0;
  u8 refusal_logged = 0;
};

class AudioClientBridge {
 public:
  static constexpr u32 kSlotCount = 8;
  static constexpr u32 kFrameSamples = IAudioSystem::kFrameSamples;

  // `audio` may be null: every registration is then refused.
  explicit AudioClientBridge(kernel::TitleRuntime& runtime, IAudioSystem* audio = nullptr);
  ~AudioClientBridge();
  AudioClientBridge(const AudioClientBridge&) = delete;
  AudioClientBridge& operator=(const AudioClientBridge&) = delete;

  // Sets the decoder up and starts the worker thread.
  std::expected<void, Error> StartAudioWorker();
  // Stops the decoder and the worker; safe to repeat and before any start.
  void StopAudioWorker();
  // The last step before the bridge is destroyed: nothing of the title's audio runs afterwards.
  void Shutdown();
  // Returns once the worker has parked (pause) or been released (resume).
  void SetAudioPaused(bool paused);
  bool IsAudioPaused() const noexcept { return (paused_.load(std::memory_order_acquire) & 1) != 0; }

  // The slot index 0 to 7.
  std::expected<u32, Error> RegisterRenderClient(u32 callback, u32 callback_arg);
  void UnregisterRenderClient(u32 slot);
  void SubmitRenderFrame(u32 slot, u32 frame_address);
  u32 GetOutputChannels() const;

  // Makes every later StartAudioWorker of the process fail with this error (none: start normally).
  static void FailStartsForTesting(std::optional<Error> error);

  XMADecoder* GetDecoder() noexcept { return decoder_.get(); }
  u32 GetSemaphoreLimit() const noexcept { return semaphore_limit_; }

 private:
  void AudioWorkerLoop();
  void CloseClient(AudioClientRecord& record);
  // After every guest callback: frees the cell of a client that went while the callback ran.
  void EndCallback();

  kernel::TitleRuntime& runtime_;
  IAudioSystem* audio_;
  u32 semaphore_limit_;
  std::unique_ptr<XMADecoder> decoder_;
  std::atomic<u8> running_{0};
  u32 worker_handle_ = 0;
  platform::RankedMutex clients_mutex_{platform::LockRank::kAudioClientBridge};
  std::array<AudioClientRecord, kSlotCount> clients_{};
  // Under clients_mutex: the argument cell of the guest callback under way, and that cell once its
  // client has unregistered, left for the worker to free when the callback returns.
  u32 callback_cell_ = 0;
  u32 retired_cell_ = 0;
  std::array<std::unique_ptr<platform::Semaphore>, kSlotCount> semaphores_;
  std::unique_ptr<platform::Event> pause_event_;
  std::array<platform::WaitHandle*, kSlotCount + 1> wait_handles_{};
  std::mutex control_mutex_;
  std::atomic<u8> paused_{0};
  bool parked_ = false;
  // Signalled by the worker when it parks, and once more when its body ends.
  platform::Fence fence_;
  std::unique_ptr<platform::Event> resume_event_;
  u64 dump_frames_ = 0;
};

}  // namespace kiv::apu
