#pragma once
// The title runtime: the class a host uses to run one title (load, launch, exit, unload), and the
// title state behind it, which owns everything the title needs for its life: the address space and
// guest memory, function dispatch, the file system, the kernel objects and threads, the registries,
// the guest kernel block and the host attachments.
//
// A runtime built from a translated image's descriptor loads and unloads a title. A runtime built
// over an address space of the caller's own is assembled from parts instead: it owns nothing, never
// loads, and answers with the parts its user sets (tests and tools that run kernel code without a
// title).
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/memory/guest_membase.h"
#include "base/platform/ranked_mutex.h"
#include "base/scope_guard.h"
#include "base/types.h"
#include "kernel/log_categories.h"
#include "kernel/shims/shim_heap.h"
#include "kernel/title_exit.h"
#include "kiv/error.h"
#include "kiv/interface.h"
#include "kiv/siblings.h"
#include "ppc/image.h"

namespace kiv {
class ISettingsRegistryControl;
}
namespace kiv::filesystem {
class IFileSystem;
class IXDBFTitleData;
}  // namespace kiv::filesystem
namespace kiv::xam {
class IXAMTitleLifecycle;
class IXAMTitleServices;
class IContentManager;
class IAchievementManager;
}  // namespace kiv::xam
namespace kiv::apu {
class AudioClientBridge;
}

namespace kiv::kernel {

class Dispatcher;
class FunctionDispatcher;
class GuestAddressSpace;
class GuestMemory;
class IDPCQueue;
class IModuleRegistry;
class INotificationBroadcaster;
class IObjectTable;
class ISystemHeap;
class IThreadRegistry;
class ITitleWorkspace;
class KernelThread;
class ModuleObject;
class ModuleRegistry;
class NotificationBroadcaster;
class ObjectTable;
class RuntimeSettings;
class ThreadRegistry;
class TitleContext;
class TitlePaths;
class TitleRuntime;
class KernelSettings;
class WorkspaceHeap;
struct RuntimeInterfaceFaces;
enum class ObjectKind : u8;

// An XLanguage: 1 English to 17.
using XLanguage = u8;

// Waiting for one thread to end, as seen from the waiting host thread; tests drive it by a clock
// of their own.
struct ThreadExitWaiter {
  std::function<u64()> now_ms;               // a steady clock
  std::function<bool(u32 ms)> pump;          // PumpHostUI
  std::function<bool(u32 ms)> wait;          // true when the thread's host thread ended within ms
  std::function<void()> force_stop;
  std::function<bool()> has_host_thread;
};

// Waits until the thread's host thread has ended: a pass of `timeout_ms`, then passes of 5 ms, each
// failed pass followed by a forced stop, with `message` logged whenever the passes add up to
// `timeout_ms` again. It never gives up on the thread.
void WaitForThreadExit(u32 timeout_ms, std::string_view message, const ThreadExitWaiter& waiter,
                       const log::LogCategory& category = g_system_log);
void WaitForThreadExit(KernelThread& thread, u32 timeout_ms, std::string_view message,
                       const log::LogCategory& category = g_system_log);

// Gives the process's attached UI control up to `ms` milliseconds for host events; false at once
// when none is attached.
bool PumpHostUI(u32 ms) noexcept;
// The process UI control: published while a runtime is attached to it.
void PublishProcessUIControl(ui::IUIControl* control) noexcept;
void WithdrawProcessUIControl(ui::IUIControl* control) noexcept;

namespace detail {
// Makes every later Launch of the process fail to start its Title Monitor (for tests).
KIV_EXPORT void FailTitleMonitorStartsForTesting(bool fail) noexcept;
void RegisterProcessRuntime(TitleRuntime* runtime) noexcept;
// Clears the registration only when it still is `runtime`.
void UnregisterProcessRuntime(TitleRuntime* runtime) noexcept;
}  // namespace detail

// Asks the thread to stop and resumes it until it runs: a stop request needs a running thread.
void RequestStopAndResume(KernelThread& thread);

// The load-time title language of a `user_language` value: 0 (follow the host) and values past 17
// (logged) are English.
XLanguage ResolveSettingLanguage(u32 setting);

class KIV_EXPORT TitleState final : public ITitleExit, public ITitleDebugOutput, public NonCopyable {
 public:
  TitleState(TitleRuntime& owner, std::optional<ppc::PPCImage> image);
  // Assembled from parts: borrows the address space; owns nothing.
  TitleState(TitleRuntime& owner, GuestAddressSpace* address_space);
  ~TitleState() override;

  // Life of the title.
  std::expected<void, Error> Load();
  std::expected<void, Error> Launch();
  void Unload();
  void Teardown();
  bool IsLoaded() const noexcept { return loaded_.load(std::memory_order_acquire); }
  bool IsRunning() const noexcept { return running_.load(std::memory_order_acquire); }
  bool IsAttached() const noexcept { return attached_; }
  bool IsToolMode() const noexcept { return tool_mode_; }
  // The context the graphics and UI modules were given at launch; null before and after.
  TitleContext* GetTitleContext() const noexcept { return title_context_.get(); }

  // ITitleExit.
  void TerminateTitle() override;
  void ExitTitle(TitleExitReason reason) override;
  // ITitleDebugOutput.
  void WriteDebugOutput(std::string_view text) override;

  // Exit notification.
  ScopeGuard SetTitleExitCallback(std::move_only_function<void(TitleExitReason)> callback);
  void LatchTitleExit(TitleExitReason reason);

  // Termination.
  // Runs the title-terminate notifications on the Kernel Dispatch thread; true when they did not
  // finish within the timeout.
  bool RunTitleTerminateNotifications(u32 timeout_ms);
  void StopGuestThreads(u32 timeout_ms, bool notifications_timed_out);

  // The title-terminate registrations (guest addresses of {be32 routine, signed be32 priority}).
  void RegisterTitleTerminateNotification(u32 registration);
  void UnregisterTitleTerminateNotification(u32 registration);
  std::vector<u32> GetTitleTerminateNotifications() const;

  // The executable.
  void ApplyExecutableModule(u32 module_handle);
  void LoadAchievementMetadata();
  std::optional<std::filesystem::path> FindMetadataFile(std::string_view name) const;

  // Kernel state.
  // (Re)creates the title workspace; a size that cannot be committed keeps the current one.
  void CreateTitleWorkspace(u32 size);
  // Guest address of the console object-type record of a kind in the kernel block; 0 for kinds
  // without one and while the title has no kernel block.
  u32 GetObjectTypeAddress(ObjectKind kind) const noexcept;
  u32 GetKernelBlockAddress() const noexcept { return kernel_block_; }
  void SetKernelBlockAddress(u32 address) noexcept { kernel_block_ = address; }
  u8 GetTitleProcessType() const noexcept;
  void SetTitleProcessType(u8 type) noexcept;

  // Parts. The setters assemble a state from parts; a loaded state sets them itself.
  GuestAddressSpace* GetAddressSpace() const noexcept { return address_space_; }
  GuestMemory* GetGuestMemory() const noexcept { return guest_memory_.get(); }
  FunctionDispatcher* GetFunctionDispatcher() const noexcept { return function_dispatcher_; }
  void SetFunctionDispatcher(FunctionDispatcher* dispatcher) noexcept { function_dispatcher_ = dispatcher; }
  ObjectTable* GetObjectTable() const noexcept { return object_table_; }
  void SetObjectTable(ObjectTable* table) noexcept { object_table_ = table; }
  ThreadRegistry* GetThreadRegistry() const noexcept { return thread_registry_; }
  void SetThreadRegistry(ThreadRegistry* registry) noexcept { thread_registry_ = registry; }
  ModuleRegistry* GetModuleRegistry() const noexcept { return module_registry_; }
  void SetModuleRegistry(ModuleRegistry* registry) noexcept { module_registry_ = registry; }
  NotificationBroadcaster* GetNotificationBroadcaster() const noexcept { return broadcaster_; }
  Dispatcher* GetDispatcher() const noexcept { return dispatcher_; }
  void SetDispatcher(Dispatcher* dispatcher) noexcept { dispatcher_ = dispatcher; }
  // The dispatcher's DPC queue face; null without a dispatcher.
  IDPCQueue* GetDPCQueue() const noexcept;
  WorkspaceHeap* GetWorkspace() const noexcept { return workspace_.get(); }
  // The title's file system (the files its modules load from); null before the title mounts one.
  filesystem::IFileSystem* GetFileSystem() const noexcept { return file_system_view_; }
  void SetFileSystem(filesystem::IFileSystem* file_system) noexcept { file_system_view_ = file_system; }
  xam::IXAMTitleLifecycle* GetTitleLifecycle() const noexcept { return xam_lifecycle_; }
  xam::IXAMTitleServices* GetTitleServices() const noexcept { return xam_services_; }
  ShimHeap& GetShimHeap() noexcept { return shim_heap_; }
  // The fiber shims' counter and the render-driver trace counter; both restart at 0 per load.
  std::atomic<u32>& GetFiberCounter() noexcept { return fiber_counter_; }
  std::atomic<u32>& GetTraceCounter() noexcept { return trace_counter_; }

  // The title's audio client bridge; null before launch, when it failed to start and after detach.
  apu::AudioClientBridge* GetAudioClientBridge() const noexcept { return audio_bridge_view_; }
  void SetAudioClientBridge(apu::AudioClientBridge* bridge) noexcept { audio_bridge_view_ = bridge; }

  // The title process is terminating: guest threads stop at their next safe point.
  bool IsTerminating() const noexcept { return terminating_.load(std::memory_order_acquire); }
  void SetTerminating(bool terminating) noexcept { terminating_.store(terminating, std::memory_order_release); }

  // The translated image's descriptor; none for a state assembled from parts.
  const std::optional<ppc::PPCImage>& GetImage() const noexcept { return image_; }
  void SetImage(const ppc::PPCImage& image) { image_ = image; }
  // The call-usage record of a translated function: its guest address from the image's mappings,
  // then that address's record. None without either table or without a record.
  std::optional<ppc::PPCCallUsage> FindCallUsage(ppc::PPCFunc* function) const noexcept;
  const ppc::PPCCodegenFlags& GetCodegenFlags() const noexcept { return codegen_flags_; }

  XLanguage GetLanguage() const noexcept { return language_; }
  const ui::DisplayMode& GetDisplayMode() const noexcept { return display_mode_; }
  // For a state assembled from parts (the runtime's attachment sets both at launch).
  void SetDisplayMode(const ui::DisplayMode& mode) noexcept { display_mode_ = mode; }
  void SetGraphicsControl(gpu::IGraphicsControl* control) noexcept { graphics_control_ = control; }
  // The guest's ring-buffer set-up, passed unchanged to the graphics control; nothing without one.
  void InitializeRingBuffer(u32 address, u32 size_log2) const;
  void EnableRingBufferReadPointerWriteBack(u32 address, u32 block_size_log2) const;
  const std::filesystem::path& GetGameFolder() const noexcept { return game_folder_; }
  const std::filesystem::path& GetDataFolder() const noexcept { return data_folder_; }
  const std::filesystem::path& GetMetadataFolder() const noexcept { return metadata_folder_; }

 private:
  friend class TitleRuntime;

  struct GuestMemoryDelete {
    void operator()(GuestMemory* memory) const noexcept;
  };

  bool OwnsParts() const noexcept { return owned_space_ != nullptr; }

  // Loading.
  std::expected<void, Error> BuildRuntime();
  void ResolvePathSettings();
  std::expected<void, Error> RegisterRecompiledFunctions();
  std::expected<void, Error> LoadXEX(const std::string& path);
  std::expected<void, Error> BuildKernelState();
  std::expected<void, Error> AttachXAMTitle();
  std::expected<void, Error> CreateSystemModules();
  std::expected<void, Error> MountTitle();

  // The executable's headers into the title process block and the workspace size; the kernel
  // variables that name it.
  void ApplyExecutableHeaders(ModuleObject& module);
  void WriteExecutableVariables(ModuleObject& executable, ModuleObject* kernel_module);

  // The module registry's part of loading and teardown.
  void CreateModuleRegistry();
  void* ModuleRegistryFace() noexcept;
  void AddImportFile(const std::string& file);
  // The registry's executable module, none while it has none.
  std::optional<u32> ExecutableModuleHandle();
  void UnloadAllModules();
  void ReleaseRecompiledLibraries();
  void DestroyModuleRegistry() noexcept;

  // Launching.
  std::expected<void, Error> AttachRuntime(gpu::IGraphicsControl* graphics, ui::IUISystem* ui_system,
                                           ui::IUIControl* ui_control, hid::IInputSystem* input,
                                           apu::IAudioSystem* audio, const ui::DisplayMode& display_mode);
  ui::DisplayRecord MakeDisplayRecord();
  // The main thread's handle, created suspended at the executable's entry; 0 when it cannot be.
  u32 PrepareModuleLaunch();
  void ActivateSettingsControl();
  std::expected<void, Error> StartTitleMonitor(u32 main_thread);
  void TitleMonitorMain(u32 main_thread);
  // The graphics register window's recipient.
  static u32 ReadGraphicsWindow(void* context, u32 offset);
  static void WriteGraphicsWindow(void* context, u32 offset, u32 value);

  // Teardown.
  void DestroyTitleContext() noexcept;
  void StopRuntimeThreads();
  void DetachRuntime();
  void TeardownKernelState();
  void ReleaseOwned() noexcept;

  TitleRuntime& owner_;
  ShimHeap shim_heap_;

  // Exit notification.
  std::mutex exit_mutex_;
  std::move_only_function<void(TitleExitReason)> exit_callback_;
  u64 exit_generation_ = 0;
  bool exited_ = false;

  std::optional<ppc::PPCImage> image_;
  std::atomic<bool> running_{false};
  std::jthread title_monitor_;
  bool ui_started_ = false;

  // Path snapshot.
  std::filesystem::path game_folder_;
  bool game_writable_ = false;
  std::filesystem::path data_folder_;
  std::filesystem::path update_folder_;
  std::filesystem::path metadata_folder_;

  ui::IUISystem* ui_system_ = nullptr;
  ui::IUIControl* ui_control_ = nullptr;
  XLanguage language_ = 1;
  bool tool_mode_ = false;
  ui::DisplayMode display_mode_{};

  ppc::PPCCodegenFlags codegen_flags_{};
  const ppc::PPCFunctionMapping* mappings_ = nullptr;
  const ppc::PPCCallUsage* call_usage_ = nullptr;

  std::atomic<bool> loaded_{false};
  bool attached_ = false;

  // What a loaded state owns; the raw pointers below name these or the parts a user set.
  std::unique_ptr<GuestAddressSpace> owned_space_;
  std::unique_ptr<GuestMemory, GuestMemoryDelete> guest_memory_;
  std::unique_ptr<FunctionDispatcher> owned_function_dispatcher_;
  std::unique_ptr<filesystem::IFileSystem> file_system_;
  ISettingsRegistryControl* settings_control_ = nullptr;
  std::unique_ptr<ObjectTable> owned_object_table_;
  std::unique_ptr<ThreadRegistry> owned_thread_registry_;
  std::unique_ptr<ModuleRegistry> owned_module_registry_;
  std::unique_ptr<NotificationBroadcaster> owned_broadcaster_;
  xam::IXAMTitleLifecycle* xam_lifecycle_ = nullptr;
  xam::IXAMTitleServices* xam_services_ = nullptr;
  std::unique_ptr<Dispatcher> owned_dispatcher_;
  std::unique_ptr<WorkspaceHeap> workspace_;

  GuestAddressSpace* address_space_ = nullptr;
  FunctionDispatcher* function_dispatcher_ = nullptr;
  ObjectTable* object_table_ = nullptr;
  ThreadRegistry* thread_registry_ = nullptr;
  ModuleRegistry* module_registry_ = nullptr;
  filesystem::IFileSystem* file_system_view_ = nullptr;
  NotificationBroadcaster* broadcaster_ = nullptr;
  Dispatcher* dispatcher_ = nullptr;
  std::unique_ptr<RuntimeInterfaceFaces> faces_;

  u32 kernel_block_ = 0;

  std::atomic<bool> terminating_{false};
  std::atomic<bool> first_terminate_{false};
  mutable platform::RankedMutex registration_lock_{platform::LockRank::kLeaf};
  std::vector<u32> registrations_;

  gpu::IGraphicsControl* graphics_control_ = nullptr;
  bool graphics_attached_ = false;
  std::unique_ptr<TitleContext> title_context_;
  std::unique_ptr<apu::AudioClientBridge> audio_bridge_;
  apu::AudioClientBridge* audio_bridge_view_ = nullptr;

  std::atomic<u32> fiber_counter_{0};
  std::atomic<u32> trace_counter_{0};
};

class KIV_EXPORT TitleRuntime {
 public:
  // A runtime for the translated image; nothing runs until Load.
  explicit TitleRuntime(const ppc::PPCImage& image);
  // A runtime assembled from parts over the caller's address space (see the file comment).
  explicit TitleRuntime(GuestAddressSpace* address_space);
  TitleRuntime(const TitleRuntime&) = delete;
  TitleRuntime& operator=(const TitleRuntime&) = delete;
  // Unloads, then destroys the state.
  ~TitleRuntime();

  std::expected<void, Error> Load();
  std::expected<void, Error> Launch();
  void Unload();
  bool IsLoaded() const noexcept { return state_->IsLoaded(); }
  bool IsRunning() const noexcept { return state_->IsRunning(); }

  u32 GetTitleID() const;
  std::unique_ptr<filesystem::IXDBFTitleData> GetTitleXDBF() const;
  XLanguage GetUserLanguage() const noexcept { return state_->GetLanguage(); }
  void SetAudioPaused(bool paused);
  bool IsAudioPaused() const;
  ScopeGuard OnTitleExit(std::move_only_function<void(TitleExitReason)> callback);

  // The loaded title's parts. Asking for one the title does not have ends the process.
  GuestMemory& GetGuestMemory() const;
  IModuleRegistry& GetModuleRegistry() const;
  xam::IContentManager& GetContentManager() const;
  xam::IAchievementManager& GetAchievementManager() const;
  IObjectTable& GetObjectTable() const;
  IThreadRegistry& GetThreadRegistry() const;
  ITitleWorkspace& GetGuestWorkspace() const;
  ISystemHeap& GetGuestHeap() const;
  memory::GuestMembase GetMembase() const;
  ITitleExit& GetTitleExit() noexcept { return *state_; }
  INotificationBroadcaster& GetNotificationBroadcaster() const;
  filesystem::IFileSystem& GetFileSystem() const;

  std::expected<ppc::PPCFunc*, Error> FindFunction(u32 guest_address) const;

  static TitlePaths& GetTitlePaths();
  static RuntimeSettings& GetRuntimeSettings();
  static KernelSettings& GetKernelSettings();

  TitleState& GetState() noexcept { return *state_; }
  const TitleState& GetState() const noexcept { return *state_; }

 private:
  std::unique_ptr<TitleState> state_;
};

// The runtime registered by the last successful Load; null when none.
KIV_EXPORT TitleRuntime* GetProcessRuntime() noexcept;
GuestAddressSpace& GetAddressSpace(TitleRuntime& runtime);
FunctionDispatcher& GetFunctionDispatcher(TitleRuntime& runtime);
void StartDPCQueue(TitleRuntime& runtime);

}  // namespace kiv::kernel
