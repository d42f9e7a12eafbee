#pragma once
// Minimal title runtime and title state: only what the kernel objects ask of them (the address
// space, the object-type records of the kernel block, the kernel dispatcher). The title runtime
// replaces this with the full one, which builds the kernel state and owns these parts.
#include "base/types.h"

namespace kiv::kernel {

class Dispatcher;
class GuestAddressSpace;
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

 private:
  GuestAddressSpace* address_space_;
  Dispatcher* dispatcher_ = nullptr;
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
