#pragma once
// The sibling modules' interfaces, as far as this module uses them: input, audio output, graphics
// and UI. Each is asked for by its qualified name and version. The XAM module's are in kiv/xam.h.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string_view>

#include "kiv/error.h"
#include "kiv/guest_services.h"
#include "kiv/interface.h"

namespace kiv::ui {

struct DisplayMode {
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
  float refresh = 60.0f;
};

// What the UI and graphics modules are told about the title they present.
struct DisplayRecord {
  std::uint32_t title_id = 0;  // 0 when the title has no executable
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
  float refresh = 60.0f;
};

}  // namespace kiv::ui

namespace kiv::hid {
// Handed to the XAM module, which reads the controllers through it.
class IInputSystem : public IInterface {
 public:
  static constexpr std::string_view kInterfaceName = "kiv::hid::IInputSystem";
  static constexpr std::uint32_t kInterfaceVersion = 2;
};
}  // namespace kiv::hid

namespace kiv::apu {

// The audio module's description of its output. Only the client-queue limit is read here; the
// rest belongs to the audio module.
struct AudioSystemInfo {
  std::uint8_t device[1296] = {};
  std::uint32_t client_queue_limit = 8;  // frames a render client may have outstanding
};
static_assert(offsetof(AudioSystemInfo, client_queue_limit) == 1296);

class IAudioSystem : public IInterface {
 public:
  static constexpr std::string_view kInterfaceName = "kiv::apu::IAudioSystem";
  static constexpr std::uint32_t kInterfaceVersion = 1;
  // Invoked on a thread of the audio module whenever the stream wants one more frame.
  using WakeCallback = std::move_only_function<void()>;
  static constexpr std::uint32_t kFrameSamples = 1536;

  virtual const AudioSystemInfo& GetInfo() const = 0;
  virtual std::expected<std::uint32_t, Error> OpenStream(WakeCallback wake) = 0;
  // Once it returns, the stream's wake-up callable is never invoked again and is not running.
  virtual void CloseStream(std::uint32_t stream_id) = 0;
  // One frame of kFrameSamples host-order floats, valid only during the call.
  virtual std::expected<void, Error> SubmitFrame(std::uint32_t stream_id, const float* samples) = 0;
  virtual std::uint32_t GetChannelCount() const = 0;
};

}  // namespace kiv::apu

namespace kiv::gpu {

// Taken at Attach and Start; no operation of it is used.
class IGraphicsSystem : public IInterface {
 public:
  static constexpr std::string_view kInterfaceName = "kiv::gpu::IGraphicsSystem";
  static constexpr std::uint32_t kInterfaceVersion = 1;
};

// The graphics module's control of one running title. Detach must release every guard taken from
// the title's faces, since the title waits for them before it goes away.
class IGraphicsControl : public IInterface {
 public:
  static constexpr std::string_view kInterfaceName = "kiv::gpu::IGraphicsControl";
  static constexpr std::uint32_t kInterfaceVersion = 1;

  virtual std::expected<void, Error> Attach(const ui::DisplayRecord& display, IPhysicalMemory& memory,
                                            IPhysicalWriteWatch& write_watch, IGuestInterrupts& interrupts) = 0;
  virtual void Detach() = 0;
  // Register index = (byte offset in the register window >> 2) & 0x3FFF; values are the
  // registers' numeric values.
  virtual std::uint32_t ReadRegister(std::uint32_t index) = 0;
  virtual void WriteRegister(std::uint32_t index, std::uint32_t value) = 0;
  // The guest's ring-buffer set-up, with its two arguments as the guest passed them.
  virtual void InitializeRingBuffer(std::uint32_t address, std::uint32_t size_log2) = 0;
  virtual void EnableRingBufferReadPointerWriteBack(std::uint32_t address, std::uint32_t block_size_log2) = 0;
};

}  // namespace kiv::gpu

namespace kiv::ui {

class IUISystem : public IInterface {
 public:
  static constexpr std::string_view kInterfaceName = "kiv::ui::IUISystem";
  static constexpr std::uint32_t kInterfaceVersion = 2;

  virtual DisplayMode GetDisplayMode() const = 0;
};

class IUIControl : public IInterface {
 public:
  static constexpr std::string_view kInterfaceName = "kiv::ui::IUIControl";
  static constexpr std::uint32_t kInterfaceVersion = 1;

  virtual std::expected<void, Error> Start(const DisplayRecord& display, IAchievementRegistry& achievements) = 0;
  virtual void Stop() = 0;
  // Runs the host's event loop for at most `ms` milliseconds; false when it pumped nothing. Any
  // thread may call it, also after Stop.
  virtual bool PumpEvents(std::uint32_t ms) = 0;
};

}  // namespace kiv::ui
