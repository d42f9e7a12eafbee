#pragma once
// Minimal title runtime and title state: only what the kernel objects ask of them (the address
// space, the object-type records of the kernel block, the kernel dispatcher). The title runtime
// replaces this with the full one, which builds the kernel state and owns these parts.
#include <atomic>
#include <optional>

#include "base/types.h"
#include "ppc/image.h"

namespace kiv::apu {
class AudioClientBridge;
}

namespace kiv::filesystem {
class IFileSystem;
}

namespace kiv::kernel {

class Dispatcher;
class FunctionDispatcher;
class GuestAddressSpace;
class IDPCQueue;
class ModuleRegistry;
class ObjectTable;
class ThreadRegistry;
enum class ObjectKind : u8;

class TitleState {
 public:
  explicit TitleState(GuestAddressSpace* address_space) noexcept : address_space_(address_space) {}

  GuestAddressSpace* GetAddressSpace() const noexcept { return address_space_; }
  // Guest address of the console object-type record of a kind in the kernel block; 0 while the
  // title has no kernel block (always, until the kernel block is built).
  u32 GetObjectTypeAddress(ObjectKind kind) const noexcept;
  // The kernel block this state built, 0 when none.
  u32 GetKernelBlockAddress() const noexcept { return kernel_block_; }
  void SetKernelBlockAddress(u32 address) noexcept { kernel_block_ = address; }

  Dispatcher* GetDispatcher() const noexcept { return dispatcher_; }
  void SetDispatcher(Dispatcher* dispatcher) noexcept { dispatcher_ = dispatcher; }
  // The dispatcher's DPC queue face; null without a dispatcher.
  IDPCQueue* GetDPCQueue() const noexcept;

  FunctionDispatcher* GetFunctionDispatcher() const noexcept { return function_dispatcher_; }
  void SetFunctionDispatcher(FunctionDispatcher* dispatcher) noexcept { function_dispatcher_ = dispatcher; }

  ObjectTable* GetObjectTable() const noexcept { return object_table_; }
  void SetObjectTable(ObjectTable* table) noexcept { object_table_ = table; }
  ThreadRegistry* GetThreadRegistry() const noexcept { return thread_registry_; }
  void SetThreadRegistry(ThreadRegistry* registry) noexcept { thread_registry_ = registry; }

  // The title's file system (the files its modules load from); null before the title mounts one.
  filesystem::IFileSystem* GetFileSystem() const noexcept { return file_system_; }
  void SetFileSystem(filesystem::IFileSystem* file_system) noexcept { file_system_ = file_system; }
  // The title's directory of guest modules; null before the kernel state builds it.
  ModuleRegistry* GetModuleRegistry() const noexcept { return module_registry_; }
  void SetModuleRegistry(ModuleRegistry* registry) noexcept { module_registry_ = registry; }

  // The title's audio client bridge (it owns the XMA decoder block); null when audio is off.
  apu::AudioClientBridge* GetAudioClientBridge() const noexcept { return audio_client_bridge_; }
  void SetAudioClientBridge(apu::AudioClientBridge* bridge) noexcept { audio_client_bridge_ = bridge; }

  // The title process is terminating: guest threads stop at their next safe point.
  bool IsTerminating() const noexcept { return terminating_.load(std::memory_order_acquire); }
  void SetTerminating(bool terminating) noexcept { terminating_.store(terminating, std::memory_order_release); }

  // The translated image's descriptor; none in tool mode.
  const std::optional<ppc::PPCImage>& GetImage() const noexcept { return image_; }
  void SetImage(const ppc::PPCImage& image) { image_ = image; }
  // The call-usage record of a translated function: its guest address from the image's mappings,
  // then that address's record. None without either table or without a record.
  std::optional<ppc::PPCCallUsage> FindCallUsage(ppc::PPCFunc* function) const noexcept;

 private:
  GuestAddressSpace* address_space_;
  Dispatcher* dispatcher_ = nullptr;
  FunctionDispatcher* function_dispatcher_ = nullptr;
  ObjectTable* object_table_ = nullptr;
  ThreadRegistry* thread_registry_ = nullptr;
  filesystem::IFileSystem* file_system_ = nullptr;
  ModuleRegistry* module_registry_ = nullptr;
  apu::AudioClientBridge* audio_client_bridge_ = nullptr;
  std::atomic<bool> terminating_{false};
  std::optional<ppc::PPCImage> image_;
  u32 kernel_block_ = 0;
};

class TitleRuntime {
 public:
  explicit TitleRuntime(GuestAddressSpace* address_space) noexcept : state_(address_space) {}
  TitleRuntime(const TitleRuntime&) = delete;
  TitleRuntime& operator=(const TitleRuntime&) = delete;

  TitleState& GetState() noexcept { return state_; }
  const TitleState& GetState() const noexcept { return state_; }

 private:
  TitleState state_;
};

}  // namespace kiv::kernel
