/*
 * Gives hosts and kernel code access to one title's parts, and releases whatever is left of them
 * at destruction. TitleRuntime is a thin front that forwards to its single TitleState, which keeps
 * owning pointers beside raw ones naming the part in use. Accessors that return a title's part by
 * reference end the process when it is missing, while queries and controls fall back to 0, null,
 * false, an error or no action. One atomic slot names the process's current runtime without owning
 * it.
 */
#include "kernel/title_runtime.h"

#include <exception>

#include "apu/audio_client_bridge.h"
#include "base/log.h"
#include "kernel/kernel_block.h"
#include "kernel/kernel_services.h"
#include "kernel/log_categories.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/guest_memory.h"
#include "kernel/memory/workspace_heap.h"
#include "kernel/modules/function_dispatcher.h"
#include "kernel/modules/module_registry.h"
#include "kernel/objects/dispatcher.h"
#include "kernel/objects/kernel_object.h"
#include "kernel/objects/notification_broadcaster.h"
#include "kernel/objects/object_table.h"
#include "kernel/objects/thread_registry.h"
#include "kernel/runtime_interfaces.h"
#include "kernel/settings.h"
#include "kernel/title_context.h"
#include "kiv/filesystem.h"
#include "kiv/xam.h"

namespace kiv::kernel {
namespace {

std::atomic<TitleRuntime*> g_process_runtime{nullptr};

// Host misuse, not title input: asking an unloaded runtime for a part it does not have.
template <typename T>
T& Require(T* part, std::string_view what) {
  // Fatal has to end the process, because the next line dereferences the pointer. For a missing
  // workspace the message reads "check failed: workspace. the title is loaded".
  if (!part) log::Fatal(g_system_log, fmt::format("check failed: {}. the title is loaded", what));
  return *part;
}

}  // namespace

namespace detail {

void RegisterProcessRuntime(TitleRuntime* runtime) noexcept { g_process_runtime.store(runtime, std::memory_order_release); }

void UnregisterProcessRuntime(TitleRuntime* runtime) noexcept {
  // If runtime B registered after A, tearing down A fails the comparison and leaves B in place;
  // the failed exchange then overwrites only the local parameter.
  g_process_runtime.compare_exchange_strong(runtime, nullptr, std::memory_order_acq_rel);
}

}  // namespace detail

TitleRuntime* GetProcessRuntime() noexcept { return g_process_runtime.load(std::memory_order_acquire); }

void TitleState::GuestMemoryDelete::operator()(GuestMemory* memory) const noexcept { delete memory; }

TitleState::TitleState(TitleRuntime& owner, std::optional<ppc::PPCImage> image)
    : owner_(owner), image_(std::move(image)) {}

// With neither loaded_ nor owned_space_ set, Unload returns at once for such a state, so the
// caller's address space is left alone and must outlive its use here.
TitleState::TitleState(TitleRuntime& owner, GuestAddressSpace* address_space)
    : owner_(owner), address_space_(address_space) {}

TitleState::~TitleState() {
  Unload();
  ReleaseOwned();
}

void TitleState::ReleaseOwned() noexcept {
  // Whatever a failed teardown left, in the order that keeps every user before what it uses.
  audio_bridge_.reset();
  audio_bridge_view_ = nullptr;
  registrations_.clear();
  workspace_.reset();
  owned_dispatcher_.reset();
  title_context_.reset();
  owned_broadcaster_.reset();
  module_registry_ = nullptr;
  owned_module_registry_.reset();
  owned_thread_registry_.reset();
  owned_object_table_.reset();
  // Clears the view only when the state owns a file system; one supplied through SetFileSystem
  // belongs to the caller.
  if (file_system_) file_system_view_ = nullptr;
  file_system_.reset();
  owned_function_dispatcher_.reset();
  guest_memory_.reset();
  owned_space_.reset();
  if (title_monitor_.joinable()) std::terminate();
  exit_callback_ = nullptr;
  shim_heap_.Reset();
}

u32 TitleState::GetObjectTypeAddress(ObjectKind kind) const noexcept {
  // 0 stands for "no address", so a missing block must be caught before adding. With a block at
  // 0x1000 and a record offset of 0x40 the result is 0x1040; without a block the bare offset would
  // pass for a guest address.
  if (kernel_block_ == 0) return 0;
  const std::optional<u32> offset = ObjectTypeRecordOffset(kind);
  return offset ? kernel_block_ + *offset : 0;
}

u8 TitleState::GetTitleProcessType() const noexcept {
  if (kernel_block_ == 0 || !address_space_) return 0;
  return address_space_->GetVirtualMembase()[kernel_block_ + kTitleProcessBlockOffset + kProcessTypeOffset];
}

void TitleState::SetTitleProcessType(u8 type) noexcept {
  if (kernel_block_ == 0 || !address_space_) return;
  address_space_->GetVirtualMembase()[kernel_block_ + kTitleProcessBlockOffset + kProcessTypeOffset] = type;
}

void TitleState::InitializeRingBuffer(u32 address, u32 size_log2) const {
  if (graphics_control_) graphics_control_->InitializeRingBuffer(address, size_log2);
}

void TitleState::EnableRingBufferReadPointerWriteBack(u32 address, u32 block_size_log2) const {
  if (graphics_control_) graphics_control_->EnableRingBufferReadPointerWriteBack(address, block_size_log2);
}

IDPCQueue* TitleState::GetDPCQueue() const noexcept { return dispatcher_; }

std::optional<ppc::PPCCallUsage> TitleState::FindCallUsage(ppc::PPCFunc* function) const noexcept {
  const ppc::PPCFunctionMapping* mappings = mappings_;
  const ppc::PPCCallUsage* usage = call_usage_;
  // A state assembled from parts reads the tables straight from its descriptor.
  if (!mappings && image_) {
    // Both tables come from the same descriptor. If mappings_ is set but call_usage_ is null there
    // is no fallback, and the answer is none.
    mappings = image_->mappings;
    usage = image_->call_usage;
  }
  if (!mappings || !usage) return std::nullopt;
  // Both tables end with a guest address of 0. For functions f at 0x100 and g at 0x200 with one
  // usage record for 0x200, g resolves to 0x200 and gets that record, while f resolves to 0x100
  // and gets none.
  const ppc::PPCFunctionMapping* mapping = mappings;
  while (mapping->guest_address != 0 && mapping->function != function) ++mapping;
  if (mapping->guest_address == 0) return std::nullopt;
  for (; usage->guest_address != 0; ++usage) {
    if (usage->guest_address == mapping->guest_address) return *usage;
  }
  return std::nullopt;
}

void TitleState::RegisterTitleTerminateNotification(u32 registration) {
  std::lock_guard lock(registration_lock_);
  // A repeated registration is ignored, so a single unregister removes it and the list keeps the
  // order of first registration.
  if (std::find(registrations_.begin(), registrations_.end(), registration) == registrations_.end()) {
    registrations_.push_back(registration);
  }
}

void TitleState::UnregisterTitleTerminateNotification(u32 registration) {
  std::lock_guard lock(registration_lock_);
  std::erase(registrations_, registration);
}

std::vector<u32> TitleState::GetTitleTerminateNotifications() const {
  std::lock_guard lock(registration_lock_);
  // The copy is made while the lock is held, so the caller can walk it unlocked while other
  // threads register or unregister.
  return registrations_;
}

// The facade.

TitleRuntime::TitleRuntime(const ppc::PPCImage& image) : state_(std::make_unique<TitleState>(*this, image)) {}

TitleRuntime::TitleRuntime(GuestAddressSpace* address_space)
    : state_(std::make_unique<TitleState>(*this, address_space)) {}

TitleRuntime::~TitleRuntime() {
  try {
    Unload();
  } catch (...) {
    // Unload may throw, and carrying on would destroy a half torn down state.
    std::terminate();
  }
  state_.reset();
}

std::expected<void, Error> TitleRuntime::Load() { return state_->Load(); }
std::expected<void, Error> TitleRuntime::Launch() { return state_->Launch(); }
void TitleRuntime::Unload() { state_->Unload(); }

u32 TitleRuntime::GetTitleID() const {
  xam::IXAMTitleServices* services = state_->GetTitleServices();
  // Attached services alone are not enough: the ID stays 0 until the title counts as loaded,
  // unlike GetTitleXDBF, which asks only for services.
  return IsLoaded() && services ? services->GetTitleID() : 0;
}

std::unique_ptr<filesystem::IXDBFTitleData> TitleRuntime::GetTitleXDBF() const {
  xam::IXAMTitleServices* services = state_->GetTitleServices();
  return services ? services->GetTitleData() : nullptr;
}

void TitleRuntime::SetAudioPaused(bool paused) {
  if (apu::AudioClientBridge* bridge = state_->GetAudioClientBridge()) bridge->SetAudioPaused(paused);
}

bool TitleRuntime::IsAudioPaused() const {
  apu::AudioClientBridge* bridge = state_->GetAudioClientBridge();
  return bridge && bridge->IsAudioPaused();
}

ScopeGuard TitleRuntime::OnTitleExit(std::move_only_function<void(TitleExitReason)> callback) {
  // Unloading a title drops the stored callback, so a host that loads again has to register again.
  return state_->SetTitleExitCallback(std::move(callback));
}

IModuleRegistry& TitleRuntime::GetModuleRegistry() const {
  return Require<IModuleRegistry>(state_->GetModuleRegistry(), "module registry");
}

GuestMemory& TitleRuntime::GetGuestMemory() const { return Require(state_->GetGuestMemory(), "guest memory"); }

IObjectTable& TitleRuntime::GetObjectTable() const { return Require(state_->GetObjectTable(), "object table"); }

IThreadRegistry& TitleRuntime::GetThreadRegistry() const {
  return Require(state_->GetThreadRegistry(), "thread registry");
}

ITitleWorkspace& TitleRuntime::GetGuestWorkspace() const { return Require(state_->GetWorkspace(), "workspace"); }

ISystemHeap& TitleRuntime::GetGuestHeap() const { return Require(state_->GetAddressSpace(), "address space"); }

memory::GuestMembase TitleRuntime::GetMembase() const {
  return Require(state_->GetAddressSpace(), "address space").GetMembase();
}

INotificationBroadcaster& TitleRuntime::GetNotificationBroadcaster() const {
  return Require(state_->GetNotificationBroadcaster(), "notification broadcaster");
}

filesystem::IFileSystem& TitleRuntime::GetFileSystem() const {
  return Require(state_->GetFileSystem(), "file system");
}

xam::IContentManager& TitleRuntime::GetContentManager() const {
  return Require(state_->GetTitleServices(), "title services").GetContentManager();
}

xam::IAchievementManager& TitleRuntime::GetAchievementManager() const {
  return Require(state_->GetTitleServices(), "title services").GetAchievementManager();
}

std::expected<ppc::PPCFunc*, Error> TitleRuntime::FindFunction(u32 guest_address) const {
  FunctionDispatcher* dispatcher = state_->GetFunctionDispatcher();
  ppc::PPCFunc* function = dispatcher ? dispatcher->GetFunction(guest_address) : nullptr;
  // A missing dispatcher and an unknown address give the same error. Address 0x1234 prints as
  // 00001234.
  if (!function) return std::unexpected(Error{10, fmt::format("no function at {:08X}", guest_address), 0});
  return function;
}

// The kernel:: qualifier matters: an unqualified call would find this member first and recurse
// forever. Being static, these three work without a title.
TitlePaths& TitleRuntime::GetTitlePaths() { return kernel::GetTitlePaths(); }
RuntimeSettings& TitleRuntime::GetRuntimeSettings() { return kernel::GetRuntimeSettings(); }
KernelSettings& TitleRuntime::GetKernelSettings() { return kernel::GetKernelSettings(); }

GuestAddressSpace& GetAddressSpace(TitleRuntime& runtime) {
  return Require(runtime.GetState().GetAddressSpace(), "address space");
}

FunctionDispatcher& GetFunctionDispatcher(TitleRuntime& runtime) {
  return Require(runtime.GetState().GetFunctionDispatcher(), "function dispatcher");
}

void StartDPCQueue(TitleRuntime& runtime) {
  // Without a dispatcher this does nothing, where the accessors above would end the process.
  if (Dispatcher* dispatcher = runtime.GetState().GetDispatcher()) dispatcher->Start();
}

}  // namespace kiv::kernel
