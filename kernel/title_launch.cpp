// Launching a loaded title: attaching the host's UI, input, audio and graphics, starting the UI,
// running the main thread under the Title Monitor, and telling the host once how the title ended.
#include <atomic>
#include <bit>
#include <string>
#include <system_error>

#include "apu/audio_client_bridge.h"
#include "base/log.h"
#include "base/platform/thread.h"
#include "base/settings/setting.h"
#include "base/status.h"
#include "kernel/kernel_services.h"
#include "kernel/log_categories.h"
#include "kernel/modules/guest_module.h"
#include "kernel/modules/module_object.h"
#include "kernel/objects/close_handle.h"
#include "kernel/objects/kernel_thread.h"
#include "kernel/objects/object_table.h"
#include "kernel/objects/thread_registry.h"
#include "kernel/settings.h"
#include "kernel/title_context.h"
#include "kernel/title_runtime.h"
#include "kiv/settings_registry.h"
#include "kiv/xam.h"
#include "ppc/mmio.h"

namespace kiv::kernel {
namespace {

// Launch looks up the host's interfaces and passes them to AttachRuntime, which stores them in the
// title's state and builds the TitleContext that the UI and graphics then receive.
// PrepareModuleLaunch makes a suspended main thread, and Launch resumes it once the settings
// control is active and running_ is set. The thread's handle then goes to the monitor thread,
// which waits on it, closes it and latches the exit reason. From AttachRuntime on, a failing step
// in Launch ends in Unload, while the earlier checks return with nothing changed.
constexpr u32 kAttachStatus = 0xC0000001;

Error LaunchError(std::string message, u32 status = 0) { return Error{6, std::move(message), status}; }

std::atomic<bool> g_fail_title_monitor{false};

// The graphics register window: a guest access carries the value in guest byte order; the
// graphics control works with the registers' numeric values.
u32 ReadGraphicsRegister(void* context, u32 offset) {
  auto* control = static_cast<gpu::IGraphicsControl*>(context);
  // The byte offset becomes a register index: 0x2004 >> 2 is 0x801. The mask keeps 14 bits, so
  // offset 0x10004 wraps to index 1. A register value of 0x00000001 is returned as 0x01000000.
  return std::byteswap(control->ReadRegister((offset >> 2) & 0x3FFF));
}

void WriteGraphicsRegister(void* context, u32 offset, u32 value) {
  auto* control = static_cast<gpu::IGraphicsControl*>(context);
  // The inverse of the read: a guest value of 0x01000000 reaches WriteRegister as 0x00000001.
  control->WriteRegister((offset >> 2) & 0x3FFF, std::byteswap(value));
}

}  // namespace

namespace detail {
// While set, StartTitleMonitor throws the same kind of exception a failed thread creation would,
// so Launch's last failure path runs with the main thread already resumed.
void FailTitleMonitorStartsForTesting(bool fail) noexcept { g_fail_title_monitor.store(fail); }
}  // namespace detail

std::expected<void, Error> TitleState::Launch() {
  if (!IsLoaded() || IsRunning()) return std::unexpected(LaunchError("the title is not loaded or is running"));
  KernelServices* services = GetKernelServices();
  if (!services || !services->controls) return std::unexpected(LaunchError("the kernel was given no controls"));
  IInterfaceProvider& controls = *services->controls;
  auto* ui_system = controls.Query<ui::IUISystem>();
  auto* ui_control = controls.Query<ui::IUIControl>();
  if (!ui_system || !ui_control) return std::unexpected(LaunchError("the app serves no UI system"));
  if (!controls.Query<ISettingsRegistryControl>()) return std::unexpected(LaunchError("the app serves no settings control"));
  // Input, audio and graphics may be null without failing the launch here; only the UI pair and
  // the settings control are required.
  auto* input = controls.Query<hid::IInputSystem>();
  auto* audio = controls.Query<apu::IAudioSystem>();
  const ui::DisplayMode display_mode = ui_system->GetDisplayMode();
  auto* graphics = controls.Query<gpu::IGraphicsControl>();

  if (auto attached = AttachRuntime(graphics, ui_system, ui_control, input, audio, display_mode); !attached) {
    Unload();
    return std::unexpected(LaunchError(fmt::format("runtime attach failed, {}", attached.error().message)));
  }

  // The flag is raised before Start and lowered again on failure ahead of Unload, so Unload does
  // not find it set for a UI that did not start.
  ui_started_ = true;
  if (auto started = ui_control_->Start(MakeDisplayRecord(), *title_context_); !started) {
    ui_started_ = false;
    Unload();
    return std::unexpected(started.error());
  }

  // The thread is still suspended when its handle comes back, which leaves room to activate the
  // settings and set running_ before any of its guest code executes. A handle of 0 means failure.
  const u32 main_thread = PrepareModuleLaunch();
  if (main_thread == 0) {
    Unload();
    return std::unexpected(LaunchError("the title's main thread could not be created"));
  }
  ActivateSettingsControl();
  running_.store(true, std::memory_order_release);
  if (ThreadReference thread = thread_registry_->FindThreadByHandle(main_thread)) thread->Resume(nullptr);

  if (auto monitor = StartTitleMonitor(main_thread); !monitor) {
    // Unload's termination stops the main thread that is already running.
    Unload();
    return std::unexpected(LaunchError(fmt::format("the Title Monitor could not be started, {}", monitor.error().message)));
  }
  return {};
}

// Reads display_mode_, so AttachRuntime must have stored the mode first. The title id is 0 when
// there are no XAM services or no executable module.
ui::DisplayRecord TitleState::MakeDisplayRecord() {
  ui::DisplayRecord record;
  record.title_id = (xam_services_ && ExecutableModuleHandle()) ? xam_services_->GetTitleID() : 0;
  record.width = display_mode_.width;
  record.height = display_mode_.height;
  record.refresh = display_mode_.refresh;
  return record;
}

std::expected<void, Error> TitleState::AttachRuntime(gpu::IGraphicsControl* graphics, ui::IUISystem* ui_system,
                                                     ui::IUIControl* ui_control, hid::IInputSystem* input,
                                                     apu::IAudioSystem* audio, const ui::DisplayMode& display_mode) {
  if (!IsLoaded() || attached_) return std::unexpected(LaunchError("the runtime is not loaded or is attached", kAttachStatus));
  display_mode_ = display_mode;
  ui_system_ = ui_system;
  ui_control_ = ui_control;
  if (ui_control_) PublishProcessUIControl(ui_control_);

  const u32 setting = GetKernelSettings().user_language.Get();
  XLanguage language = ResolveSettingLanguage(setting);
  // Setting 0 has resolved to 1 by now and is replaced by the host's language if both the UI
  // system and the language service exist. An out-of-range setting such as 40 also resolved to 1
  // but keeps it, since only 0 asks the host.
  if (setting == 0) {
    KernelServices* services = GetKernelServices();
    if (ui_system_ && services && services->xam_language) language = services->xam_language->GetLanguage(ui_system_);
  }
  language_ = language;
  if (xam_lifecycle_) {
    xam_lifecycle_->SetLanguage(language_);
    xam_lifecycle_->AttachHost(ui_system_, input, display_mode_);
  }

  if (!audio) log::Write(g_apu_log, log::kNotice, "no audio system is attached, the title gets no audio clients");
  audio_bridge_.reset();
  audio_bridge_view_ = nullptr;
  audio_bridge_ = std::make_unique<apu::AudioClientBridge>(owner_, audio);
  audio_bridge_view_ = audio_bridge_.get();
  // A failed audio worker does not fail the attach: the view is cleared before the bridge it
  // points to is destroyed, and the title goes on without audio.
  if (auto started = audio_bridge_->StartAudioWorker(); !started) {
    log::Write(g_apu_log, log::kWarning, "the APU failed to start, audio is disabled, {}", started.error().message);
    audio_bridge_view_ = nullptr;
    audio_bridge_.reset();
  }

  DestroyTitleContext();
  title_context_ = std::make_unique<TitleContext>(owner_);

  graphics_control_ = graphics;
  if (graphics_control_) {
    if (auto attached = graphics_control_->Attach(MakeDisplayRecord(), *title_context_, *title_context_, *title_context_);
        !attached) {
      // Cleared before Teardown so that it does not see a control that refused to attach. Launch
      // calls Unload after this error, so cleanup is entered a second time.
      graphics_control_ = nullptr;
      Teardown();
      return std::unexpected(
          LaunchError(fmt::format("graphics attach failed, {}", attached.error().message), kAttachStatus));
    }
    graphics_attached_ = true;
    // The window handlers get this state as context and read graphics_control_ on each access
    // without a null check, so the pointer must stay valid while the guest can reach the window.
    ppc::AttachMMIO(0, ppc::MMIORecipient{this, &TitleState::ReadGraphicsWindow, &TitleState::WriteGraphicsWindow});
  }
  log::Write(g_system_log, log::kDetail, "GPU initialized");
  attached_ = true;
  log::Write(g_system_log, log::kDetail, "Runtime initialized successfully");
  return {};
}

u32 TitleState::ReadGraphicsWindow(void* context, u32 offset) {
  auto* state = static_cast<TitleState*>(context);
  return ReadGraphicsRegister(state->graphics_control_, offset);
}

void TitleState::WriteGraphicsWindow(void* context, u32 offset, u32 value) {
  auto* state = static_cast<TitleState*>(context);
  WriteGraphicsRegister(state->graphics_control_, offset, value);
}

void TitleState::DestroyTitleContext() noexcept {
  // The destructor waits for the guards the other modules still hold.
  title_context_.reset();
}

u32 TitleState::PrepareModuleLaunch() {
  std::optional<u32> executable = ExecutableModuleHandle();
  if (!executable) {
    log::Write(g_system_log, log::kError, "TitleRuntime::PrepareModuleLaunch: No executable module loaded");
    return 0;
  }
  // The pin is held to the end of the function, so the module stays alive while its stack size and
  // entry point are read.
  const ObjectPin pinned = object_table_ ? object_table_->LookupByHandle(*executable) : ObjectPin{};
  ModuleObject* module = pinned ? pinned->As<ModuleObject>() : nullptr;
  if (!module || !module->GetGuestModule() || !module->GetGuestModule()->IsExecutable()) {
    log::Write(g_system_log, log::kError, "TitleRuntime::PrepareModuleLaunch: Failed to prepare module");
    return 0;
  }
  ApplyExecutableModule(*executable);
  log::Write(g_system_log, log::kDetail, "Runtime: Preparing module launch...");

  // Created suspended and named before StartThread; the thread runs only when Launch resumes it.
  auto thread = std::make_unique<KernelThread>(owner_, module->GetDefaultStackSize(), 0, module->GetEntryPoint(), 0,
                                               KernelThread::kCreateSuspended, true, true, 0);
  thread->SetName("Main XThread");
  auto handle = thread_registry_->StartThread(std::move(thread));
  if (!handle) {
    log::Write(g_system_log, log::kError, "Could not create launch thread, {:08X}", ToXStatus(handle.error(), 0xC0000002));
    return 0;
  }
  if (ThreadReference started = thread_registry_->FindThreadByHandle(*handle))
    log::Write(g_system_log, log::kDetail, "  Module prepared on thread '{}'", started->GetName());
  return *handle;
}

void TitleState::ActivateSettingsControl() {
  // A control that is already set means BeginTitle has run, so a repeated call does nothing.
  if (settings_control_) return;
  KernelServices* services = GetKernelServices();
  if (!services || !services->controls) return;
  settings_control_ = services->controls->Query<ISettingsRegistryControl>();
  if (settings_control_) settings_control_->BeginTitle(kLoadTimeScope);
}

std::expected<void, Error> TitleState::StartTitleMonitor(u32 main_thread) {
  try {
    if (g_fail_title_monitor.load()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    // The thread takes a stop token but ignores it, so destroying the jthread joins and blocks
    // until the main thread ends. The main thread must therefore be stopping before title_monitor_
    // is destroyed, and that must not happen on the monitor thread itself.
    title_monitor_ = std::jthread([this, main_thread](std::stop_token) { TitleMonitorMain(main_thread); });
  } catch (const std::system_error& error) {
    return std::unexpected(LaunchError(error.what()));
  }
  return {};
}

void TitleState::TitleMonitorMain(u32 main_thread) {
  platform::detail::RegisterCurrentThread();
  platform::PrepareThreadForCrash();
  platform::SetCurrentThreadName("Title Monitor");
  // Blocks until the main thread's object is signalled. The handle must stay open until then,
  // which is why it is closed only on the next line.
  thread_registry_->GetObjectWaiter()->WaitForObject(main_thread, 0, 0, 0, nullptr);
  CloseHandleNoThrow(g_system_log, *object_table_, main_thread);
  LatchTitleExit(TitleExitReason::kMainThreadEnded);
}

ScopeGuard TitleState::SetTitleExitCallback(std::move_only_function<void(TitleExitReason)> callback) {
  u64 generation;
  {
    std::lock_guard lock(exit_mutex_);
    exit_callback_ = std::move(callback);
    generation = ++exit_generation_;
  }
  // The guard clears only the callback it was made for. If A is set as generation 1 and B as
  // generation 2, releasing A's guard finds 2 and leaves B in place. The guard keeps a pointer to
  // this state and must be released before the state is destroyed.
  return ScopeGuard([this, generation] {
    std::lock_guard lock(exit_mutex_);
    if (exit_generation_ == generation) exit_callback_ = nullptr;
  });
}

void TitleState::LatchTitleExit(TitleExitReason reason) {
  std::lock_guard lock(exit_mutex_);
  // The first reason wins: after a latched kBugCheck, the monitor's kMainThreadEnded is dropped.
  // The latch closes even with no callback set, so one installed later is not told.
  if (exited_) return;
  exited_ = true;
  // Called with exit_mutex_ held, so releasing the guard on another thread waits for a running
  // callback. The callback itself must not set a new callback or release its guard, because the
  // mutex is not recursive.
  if (exit_callback_) exit_callback_(reason);
}

void TitleState::WriteDebugOutput(std::string_view text) {
  // The text is passed as an argument and not as the format string, so braces in it are not read
  // as placeholders.
  if (g_title_log.IsEnabled(log::kProgress)) log::Write(g_title_log, log::kProgress, "{}", text);
}

}  // namespace kiv::kernel
