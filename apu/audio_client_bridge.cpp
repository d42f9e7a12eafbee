/*
 * Turns frame requests from host audio streams into guest render callbacks. Each slot has a
 * semaphore that its stream releases per request; the worker waits on these semaphores and a pause
 * event, then runs the callback of the slot that woke it. A frame handed to SubmitRenderFrame is
 * copied, byte-swapped and passed to that slot's stream. clients_mutex_ guards the records and
 * argument cells and is not held while guest code runs; control_mutex_ orders pause, resume and
 * stop. Streams must be closed, through Shutdown, before the semaphores they release are
 * destroyed.
 */
#include "apu/audio_client_bridge.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>

#include "apu/audio_dump.h"
#include "base/endian.h"
#include "base/memory/byte_swap_copy.h"
#include "base/log.h"
#include "base/platform/wait.h"
#include "base/status.h"
#include "kernel/log_categories.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/guest_range.h"
#include "kernel/memory/system_heap.h"
#include "kernel/modules/function_dispatcher.h"
#include "kernel/objects/close_handle.h"
#include "kernel/objects/kernel_thread.h"
#include "kernel/objects/thread_registry.h"
#include "kernel/title_runtime.h"

namespace kiv::apu {
namespace {

std::mutex g_failure_mutex;
std::optional<Error> g_start_failure;

constexpr u32 kWorkerStackSize = 0x20000;
constexpr u32 kWorkerWaitMs = 500;
constexpr u32 kStopFirstPeriodMs = 500;
constexpr u32 kStatusUnsuccessful = 0xC0000001;
constexpr u32 kStatusNoMemory = 0xC0000017;
constexpr u32 kDumpFlushInterval = 64;

// Semaphore counts are signed 32-bit on the platform; 0 would make no semaphore at all.
u32 ClampSemaphoreLimit(u32 limit) { return std::clamp<u32>(limit, 1, 0x7FFFFFFF); }

}  // namespace

void AudioClientBridge::FailStartsForTesting(std::optional<Error> error) {
  std::lock_guard lock(g_failure_mutex);
  g_start_failure = std::move(error);
}

AudioClientBridge::AudioClientBridge(kernel::TitleRuntime& runtime, IAudioSystem* audio)
    : runtime_(runtime),
      audio_(audio),
      semaphore_limit_(ClampSemaphoreLimit(audio ? audio->GetInfo().client_queue_limit : 8)) {
  for (auto& semaphore : semaphores_) {
    semaphore = platform::Semaphore::Create(0, static_cast<s32>(semaphore_limit_));
    if (!semaphore) throw std::bad_alloc();
  }
  pause_event_ = platform::Event::CreateAutoResetEvent(false);
  decoder_ = std::make_unique<XMADecoder>(kernel::GetFunctionDispatcher(runtime_));
  resume_event_ = platform::Event::CreateAutoResetEvent(false);
  // Handle i belongs to slot i and the pause event comes last, so the index a wait returns is the
  // slot number, or 8 for the pause event.
  for (u32 slot = 0; slot < kSlotCount; ++slot) wait_handles_[slot] = semaphores_[slot].get();
  wait_handles_[kSlotCount] = pause_event_.get();
}

AudioClientBridge::~AudioClientBridge() {
  // Shutdown comes before any member goes, because the worker waits on these handles and the
  // streams hold raw semaphore pointers. An exception must not leave a destructor, so it ends
  // here.
  try {
    Shutdown();
  } catch (...) {
  }
  resume_event_.reset();
  pause_event_.reset();
  for (u32 slot = kSlotCount; slot-- > 0;) semaphores_[slot].reset();
  decoder_.reset();
}

std::expected<void, Error> AudioClientBridge::StartAudioWorker() {
  {
    std::lock_guard lock(g_failure_mutex);
    if (g_start_failure) return std::unexpected(*g_start_failure);
  }
  u32 status = 0;
  try {
    status = decoder_->Setup();
  } catch (const std::exception& error) {
    return std::unexpected(Error{10, fmt::format("the XMA decoder could not start, {}", error.what()), 0});
  }
  if (status != 0) return std::unexpected(kernel::StatusError(status));

  // Set before the thread starts: the loop tests running_ first and would otherwise end at once. A
  // failed start takes it back.
  running_.exchange(1, std::memory_order_acq_rel);
  auto thread = std::make_unique<kernel::KernelThread>(runtime_, kWorkerStackSize, 0, [this]() -> s32 {
    AudioWorkerLoop();
    return 0;
  });
  thread->SetName("Audio Worker");
  auto handle = runtime_.GetThreadRegistry().StartThread(std::move(thread));
  if (!handle) {
    running_.exchange(0, std::memory_order_acq_rel);
    return std::unexpected(handle.error());
  }
  worker_handle_ = *handle;
  return {};
}

void AudioClientBridge::AudioWorkerLoop() {
  // Every way out, a stop thrown through a guest callback too, leaves the worker as gone, so a
  // pause under way or later never waits for it.
  struct ExitMark {
    AudioClientBridge& bridge;
    ~ExitMark() {
      // Cleared before the signal: a pause that still read 1 is woken by the signal, and a later
      // one reads 0 and skips its wait.
      bridge.running_.exchange(0, std::memory_order_acq_rel);
      bridge.fence_.Signal();
    }
  } exit_mark{*this};

  kernel::FunctionDispatcher& dispatcher = kernel::GetFunctionDispatcher(runtime_);
  while (running_.load(std::memory_order_acquire) & 1) {
    // A successful wait takes one count from one semaphore, so each request gives one callback.
    // The timeout brings the loop back to check running_ even when nothing is signalled.
    const platform::WaitMultipleResult waited =
        platform::WaitMultiple(wait_handles_, false, true, kWorkerWaitMs);
    if (waited.result == platform::WaitResult::kFailed) {
      log::Write(kernel::g_apu_log, log::kWarning, "Audio worker: WaitAny failed");
      continue;
    }
    if (waited.result != platform::WaitResult::kSuccess) {
      if (!(running_.load(std::memory_order_acquire) & 1)) break;
      // After an idle wait the worker sleeps another half second; requests that arrive meanwhile
      // stay counted in their semaphores.
      platform::SleepFor(std::chrono::microseconds(500'000));
      continue;
    }
    if (waited.index == kSlotCount) {
      // A stop sets this event too, merely to end the wait, so the worker parks only when paused_
      // is set.
      if (paused_.load(std::memory_order_acquire) & 1) {
        // SetAudioPaused waits for this signal. A resume that comes before the wait below is not
        // lost, as the auto-reset event stays set until one wait takes it.
        fence_.Signal();
        platform::Wait(resume_event_.get(), false, platform::kInfinite);
      }
      continue;
    }
    u32 callback = 0;
    u32 arg_cell = 0;
    {
      // Held only to copy the record, so the guest callback can itself submit or unregister, which
      // take this lock. callback_cell_ is set under the same lock, so a concurrent CloseClient
      // sees that the cell is in use.
      std::lock_guard lock(clients_mutex_);
      callback = clients_[waited.index].callback;
      arg_cell = clients_[waited.index].arg_cell;
      if (callback != 0) callback_cell_ = arg_cell;
    }
    if (callback != 0) {
      // However the callback ends, its cell is no longer in use, and freed if its client is gone.
      struct CallbackEnd {
        AudioClientBridge& bridge;
        ~CallbackEnd() { bridge.EndCallback(); }
      } callback_end{*this};
      // The guest receives the address of the cell, not the registered value, and reads the
      // big-endian word through it.
      const u64 argument = arg_cell;
      dispatcher.Execute(kernel::KernelThread::GetCallingThread()->GetThreadState(), callback, &argument, 1);
    }
    if (!(running_.load(std::memory_order_acquire) & 1)) break;
  }
}

std::expected<u32, Error> AudioClientBridge::RegisterRenderClient(u32 callback, u32 callback_arg) {
  if (!audio_) {
    log::Write(kernel::g_apu_log, log::kError, "the program has no audio system, a render client is refused");
    return std::unexpected(kernel::StatusError(kStatusUnsuccessful));
  }
  // Held to the end: the prefill may wake the worker at once, but it then waits for this lock and
  // finds the finished record.
  std::lock_guard lock(clients_mutex_);
  u32 slot = 0;
  while (slot < kSlotCount && clients_[slot].in_use) ++slot;
  if (slot == kSlotCount) return std::unexpected(kernel::StatusError(kStatusNoMemory));

  platform::Semaphore* semaphore = semaphores_[slot].get();
  auto stream = audio_->OpenStream([semaphore] { semaphore->Release(1, nullptr); });
  if (!stream) {
    log::Write(kernel::g_apu_log, log::kError, "the audio system refused a stream, {}", stream.error().message);
    return std::unexpected(kernel::StatusError(kStatusUnsuccessful));
  }
  // The prefill: wake-ups that came in since the open already count towards it.
  s32 previous = 0;
  // Fills the semaphore to its limit. With a limit of 8 and one early wake-up, previous is 1, this
  // release makes 2, and missing is 8 - 1 - 1 = 6. If the release fails, the count is not topped
  // up.
  if (semaphore->Release(1, &previous)) {
    const s32 missing = static_cast<s32>(semaphore_limit_) - previous - 1;
    if (missing > 0) semaphore->Release(missing, nullptr);
  }

  const u32 cell = runtime_.GetGuestHeap().SystemHeapAlloc(4, 32, 1);
  if (cell == 0) {
    audio_->CloseStream(*stream);
    // Drained after the stream is closed, since an open stream could add counts again. The next
    // client of the slot then starts from an empty semaphore.
    while (platform::Wait(semaphore, false, 0) == platform::WaitResult::kSuccess) {
    }
    return std::unexpected(kernel::StatusError(kStatusNoMemory));
  }
  auto& space = kernel::GetAddressSpace(runtime_);
  *reinterpret_cast<be<u32>*>(space.GetVirtualMembase() + cell) = callback_arg;
  clients_[slot] = AudioClientRecord{*stream, callback, callback_arg, cell, 1, 0};
  return slot;
}

// The caller holds clients_mutex_ and passes a record in use, which implies a non-null audio_.
void AudioClientBridge::CloseClient(AudioClientRecord& record) {
  audio_->CloseStream(record.stream_id);
  // A callback of this client under way still reads its cell: the worker frees it when it returns.
  if (record.arg_cell != 0 && record.arg_cell == callback_cell_) {
    // One field is enough: the worker runs one callback at a time, so at most one cell is in use
    // when its client goes.
    retired_cell_ = record.arg_cell;
  } else if (record.arg_cell != 0) {
    runtime_.GetGuestHeap().SystemHeapFree(record.arg_cell, nullptr);
  }
  // Zeroes the callback as well, so a wake-up the worker had already taken for this slot runs
  // nothing.
  record = AudioClientRecord{};
}

void AudioClientBridge::EndCallback() {
  std::lock_guard lock(clients_mutex_);
  // From here on CloseClient frees cells directly instead of retiring them.
  callback_cell_ = 0;
  if (retired_cell_ != 0) {
    runtime_.GetGuestHeap().SystemHeapFree(retired_cell_, nullptr);
    retired_cell_ = 0;
  }
}

void AudioClientBridge::UnregisterRenderClient(u32 slot) {
  if (slot >= kSlotCount) return;
  std::lock_guard lock(clients_mutex_);
  if (!clients_[slot].in_use) return;
  CloseClient(clients_[slot]);
  while (platform::Wait(semaphores_[slot].get(), false, 0) == platform::WaitResult::kSuccess) {
  }
}

void AudioClientBridge::SubmitRenderFrame(u32 slot, u32 frame_address) {
  if (slot >= kSlotCount) return;
  // Held through SubmitFrame, so the stream cannot be closed by an unregistration midway; it also
  // guards dump_frames_.
  std::lock_guard lock(clients_mutex_);
  AudioClientRecord& record = clients_[slot];
  if (!record.in_use) return;
  // The check alone: a dropped frame builds no error text, so the frame path never allocates.
  kernel::detail::GuestRangeFailure failure;
  const u8* words = kernel::detail::FindGuestRange(kernel::GetAddressSpace(runtime_), frame_address,
                                                   kFrameSamples * 4, kernel::GuestAccess::kRead, &failure);
  if (!words) return;
  // Copied whole, then swapped in place: a title may place its frame at any address, and a
  // swapping copy straight out of guest memory into this buffer ran at half the speed (its loads
  // look aliased to its stores when the two lie a few bytes apart modulo 4 KiB).
  float samples[kFrameSamples];
  std::memcpy(samples, words, sizeof(samples));
  memory::copy_and_swap_32_aligned(samples, samples, kFrameSamples);
  AudioDump::WriteMix(samples, kFrameSamples);
  // The counter moves only while the dump is on, and every 64th frame is flushed.
  if (AudioDump::IsEnabled() && ++dump_frames_ % kDumpFlushInterval == 0) AudioDump::Flush();
  // A refused frame is dropped without a retry, and just the first refusal of each registration is
  // logged.
  if (auto submitted = audio_->SubmitFrame(record.stream_id, samples); !submitted && !record.refusal_logged) {
    record.refusal_logged = 1;
    log::Write(kernel::g_apu_log, log::kWarning, "the audio system refused a frame for client {}, {}", slot,
               submitted.error().message);
  }
}

u32 AudioClientBridge::GetOutputChannels() const { return audio_ ? audio_->GetChannelCount() : 2; }

void AudioClientBridge::SetAudioPaused(bool paused) {
  std::lock_guard lock(control_mutex_);
  if (paused == ((paused_.load(std::memory_order_acquire) & 1) != 0)) return;
  // Stored before the event is set: a worker that woke and read 0 would go back to waiting without
  // signalling the fence.
  paused_.exchange(paused ? 1 : 0, std::memory_order_acq_rel);
  if (paused) {
    if (running_.load(std::memory_order_acquire) & 1) {
      pause_event_->Set();
      // Waits out a callback under way, so a render callback must not call this for a pause: the
      // worker could not signal until that callback returned.
      fence_.Wait();
      parked_ = true;
    }
    decoder_->Pause();
  } else {
    // The event is set only for a worker that was parked; otherwise it would stay signalled and
    // let the next pause through at once.
    if (parked_) {
      parked_ = false;
      resume_event_->Set();
    }
    decoder_->Resume();
  }
}

void AudioClientBridge::StopAudioWorker() {
  {
    std::lock_guard lock(control_mutex_);
    // The decoder goes whenever it was set up, also under a worker that has already left its loop.
    decoder_->Shutdown();
    // Cleared before the resume event below, so a parked worker that wakes finds 0 at the loop
    // head and ends.
    running_.exchange(0, std::memory_order_acq_rel);
    pause_event_->Set();
    paused_.exchange(0, std::memory_order_acq_rel);
    if (parked_) {
      parked_ = false;
      resume_event_->Set();
    }
  }
  // 0 means never started or already stopped. control_mutex_ is released by now, so the wait for
  // the thread does not block other callers that need it.
  if (worker_handle_ == 0) return;
  if (kernel::ThreadReference thread = runtime_.GetThreadRegistry().FindThreadByHandle(worker_handle_)) {
    thread->RequestStop(0);
    if (thread->GetThread())
      kernel::WaitForThreadExit(*thread.get(), kStopFirstPeriodMs,
                                fmt::format("Audio worker still running after {} ms", kStopFirstPeriodMs),
                                kernel::g_apu_log);
  }
  kernel::CloseHandleNoThrow(kernel::g_system_log, runtime_.GetObjectTable(), worker_handle_);
  worker_handle_ = 0;
}

void AudioClientBridge::Shutdown() {
  // The worker goes first: a cell retired while its callback ran is freed by the worker's own
  // EndCallback, not by the loop below.
  StopAudioWorker();
  // The dump lives on with the process and is never closed: what the title played is on disk now.
  AudioDump::Flush();
  if (!audio_) return;
  std::lock_guard lock(clients_mutex_);
  for (AudioClientRecord& record : clients_)
    if (record.in_use) CloseClient(record);
}

}  // namespace kiv::apu
