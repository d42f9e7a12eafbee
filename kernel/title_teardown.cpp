// Unloading a title and tearing its runtime down. The teardown also ends every failed load and
// launch, so each step tolerates its object being absent, and running it twice is harmless. Threads
// stop before anything they touch goes; all of them stop again before the registries go.
#include "apu/audio_client_bridge.h"
#include "base/log.h"
#include "kernel/log_categories.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/guest_memory.h"
#include "kernel/memory/workspace_heap.h"
#include "kernel/modules/function_dispatcher.h"
#include "kernel/objects/dispatcher.h"
#include "kernel/objects/kernel_thread.h"
#include "kernel/objects/notification_broadcaster.h"
#include "kernel/objects/object_table.h"
#include "kernel/objects/thread_registry.h"
#include "kernel/runtime_interfaces.h"
#include "kernel/settings.h"
#include "kernel/title_runtime.h"
#include "kiv/filesystem.h"
#include "kiv/settings_registry.h"
#include "kiv/xam.h"
#include "ppc/mmio.h"

namespace kiv::kernel {

void TitleState::Unload() {
  // Lets a partly built load through as well: OwnsParts is true whenever owned_space_ is set, even
  // if loaded_ is not. A state assembled from parts has neither and returns here.
  if (!IsLoaded() && !OwnsParts()) return;
  {
    // The callback goes before TerminateTitle, so the exit caused by this unload finds no host
    // callback stored.
    std::lock_guard lock(exit_mutex_);
    exit_callback_ = nullptr;
  }
  if (ui_started_) {
    if (ui_control_) ui_control_->Stop();
    ui_started_ = false;
  }
  if (IsRunning() && IsLoaded()) TerminateTitle();
  // The monitor runs on this object, so it has to be joined before Teardown frees the parts. The
  // stop request comes first because join alone would not tell it to end.
  if (title_monitor_.joinable()) {
    title_monitor_.request_stop();
    title_monitor_.join();
  }
  running_.store(false, std::memory_order_release);
  Teardown();
}

void TitleState::Teardown() {
  if (settings_control_) {
    settings_control_->EndTitle(kLoadTimeScope);
    settings_control_ = nullptr;
  }
  detail::UnregisterProcessRuntime(&owner_);
  if (!IsLoaded() && !OwnsParts()) return;

  StopRuntimeThreads();
  DetachRuntime();
  TeardownKernelState();

  owned_function_dispatcher_.reset();
  function_dispatcher_ = nullptr;
  // The view is cleared first, so GetFileSystem returns null while the file system shuts down.
  if (file_system_) {
    file_system_view_ = nullptr;
    file_system_->Shutdown();
    file_system_.reset();
  }
  guest_memory_.reset();
  shim_heap_.Reset();
  fiber_counter_.store(0, std::memory_order_relaxed);
  trace_counter_.store(0, std::memory_order_relaxed);
  // The address space goes last of the owned parts. Because OwnsParts tests it, a teardown that
  // throws earlier can be entered again.
  owned_space_.reset();
  address_space_ = nullptr;

  loaded_.store(false, std::memory_order_release);
  terminating_.store(false, std::memory_order_release);
  first_terminate_.store(false, std::memory_order_release);
  std::lock_guard lock(exit_mutex_);
  exit_callback_ = nullptr;
  exited_ = false;
}

void TitleState::StopRuntimeThreads() {
  const u32 timeout = GetRuntimeSettings().terminate_timeout_ms.Get();
  StopGuestThreads(timeout, false);
  if (dispatcher_) dispatcher_->Stop(timeout);
  if (audio_bridge_) audio_bridge_->StopAudioWorker();
}

void TitleState::DetachRuntime() {
  if (graphics_attached_) {
    // MMIO is detached first, so guest register accesses stop being routed here before the
    // graphics control is detached.
    ppc::DetachMMIO(0, this);
    if (graphics_control_) graphics_control_->Detach();
    graphics_attached_ = false;
  }
  graphics_control_ = nullptr;
  if (ui_control_) {
    WithdrawProcessUIControl(ui_control_);
    ui_control_ = nullptr;
  }
  DestroyTitleContext();
  if (audio_bridge_) {
    audio_bridge_->Shutdown();
    audio_bridge_.reset();
  }
  audio_bridge_view_ = nullptr;
  // The lifecycle pointer is kept: TeardownKernelState still needs it to report the stopping
  // threads and to detach the title.
  if (xam_lifecycle_) xam_lifecycle_->DetachHost();
  attached_ = false;
}

void TitleState::TeardownKernelState() {
  terminating_.store(true, std::memory_order_release);
  if (xam_lifecycle_) xam_lifecycle_->BeginTeardown();
  const u32 timeout = GetRuntimeSettings().terminate_timeout_ms.Get();
  if (dispatcher_) dispatcher_->Stop(timeout);

  if (thread_registry_) {
    std::vector<ThreadReference> threads = thread_registry_->GetAllThreads();
    // All threads are asked before any is waited for, so they wind down side by side. The
    // enclosing block also drops these references before the object table and thread registry go.
    for (ThreadReference& thread : threads) RequestStopAndResume(*thread.get());
    if (xam_lifecycle_) xam_lifecycle_->NotifyThreadsStopping();
    for (ThreadReference& thread : threads) {
      if (!thread->GetThread()) continue;
      // The timeout does not limit this wait; it sets the first pass and the logging interval.
      // With 1000 ms, the message comes again after 200 further passes of 5 ms.
      WaitForThreadExit(*thread.get(), timeout,
                        fmt::format("Thread {:08X} '{}' still running after {} ms", thread->GetThreadID(),
                                    thread->GetName(), timeout));
    }
  }

  UnloadAllModules();
  if (broadcaster_) broadcaster_->ClearListeners();
  if (object_table_) object_table_->Clear();
  if (thread_registry_) thread_registry_->DestroyFibers();
  if (kernel_block_ != 0 && address_space_) {
    // The block comes from the guest system heap, so it has to be freed while the address space
    // exists. Zeroing the address makes the object-type and process-type getters answer 0.
    address_space_->SystemHeapFree(kernel_block_, nullptr);
    kernel_block_ = 0;
  }
  ReleaseRecompiledLibraries();

  // Nothing may reach the runtime interfaces once their objects start to go.
  if (faces_) {
    WithdrawServingTitleState(faces_.get());
    faces_.reset();
  }
  owned_dispatcher_.reset();
  dispatcher_ = nullptr;
  DestroyModuleRegistry();
  owned_broadcaster_.reset();
  broadcaster_ = nullptr;
  owned_object_table_.reset();
  object_table_ = nullptr;

  if (xam_lifecycle_) xam_lifecycle_->DetachTitle();
  xam_lifecycle_ = nullptr;
  xam_services_ = nullptr;

  workspace_.reset();
  owned_thread_registry_.reset();
  thread_registry_ = nullptr;

  {
    std::lock_guard lock(registration_lock_);
    registrations_.clear();
  }
  // Lowered only after the threads have ended; a guest thread still running could otherwise miss
  // the request to stop.
  terminating_.store(false, std::memory_order_release);
  first_terminate_.store(false, std::memory_order_release);
}

}  // namespace kiv::kernel
