#pragma once
// Drives guest-callable exports the way translated code calls them: arguments 1 to 8 in r3 to r10,
// arguments 9 and up in the caller's parameter area at r1 + 0x50, the call on a thread with a bound
// guest thread state, the result read back from r3.
//
// Every call runs over a real, initialised GuestAddressSpace (by default the one of the test
// process, TestAddressSpace(), built before the program's first test), so an export that reaches guest memory, the heaps or the address
// space through its thread state runs through its real `__imp__` entry. Each CallExport owns a
// zeroed scratch block of that space (base() to base() + kScratchSize, committed read-write in the
// 0x40000000 heap) whose upper part holds the guest stack: r1 is stack_pointer(). On a KernelThread
// (TestTitle::Start) the calls use that thread's own ThreadState and guest stack instead.
#include <initializer_list>
#include <memory>
#include <vector>

#include "base/endian.h"
#include "base/types.h"
#include "kernel/memory/address_space.h"
#include "kernel/objects/kernel_thread.h"
#include "kernel/objects/thread_state.h"
#include "ppc/context.h"

namespace kiv::test {

// The guest address space of the test process: initialised on first use, kept until the process ends.
kernel::GuestAddressSpace& TestAddressSpace();

class CallExport {
 public:
  static constexpr u32 kScratchSize = 0x10000;
  static constexpr u32 kStackOffset = 0xC000;  // r1 = base() + kStackOffset

  // Over the test process's address space.
  CallExport();
  // Over another initialised address space, which must outlive the CallExport.
  explicit CallExport(kernel::GuestAddressSpace& space);
  // With a title runtime of the test's own, for exports that reach the title state (null: one
  // assembled from the space alone).
  CallExport(kernel::GuestAddressSpace& space, kernel::TitleRuntime* runtime);
  // On the calling KernelThread: its title's address space, its ThreadState, r1 at its guest stack.
  // Made and used on that thread only.
  explicit CallExport(kernel::KernelThread& thread);
  ~CallExport();
  CallExport(const CallExport&) = delete;
  CallExport& operator=(const CallExport&) = delete;

  // Calls the export with the given arguments and returns all 64 bits of r3. Registers the call does
  // not set keep their values from the previous call (or what the test put there).
  u64 operator()(ppc::PPCFunc* function, std::initializer_list<u64> args = {});
  // Calls with the register file exactly as it stands.
  void Invoke(ppc::PPCFunc* function);

  // A recognisable pattern in every register and every scratch byte, so that a stray write shows
  // against a Snapshot. The thread-state and stop-flag slots keep their values.
  void FillWithPattern();

  // The register file and the scratch bytes at one moment.
  struct Snapshot {
    ppc::PPCContext context;
    std::vector<u8> scratch;
  };
  Snapshot TakeSnapshot() const;
  bool ContextEquals(const Snapshot& snapshot) const;
  bool ScratchEquals(const Snapshot& snapshot) const;

  kernel::GuestAddressSpace& space() const noexcept { return *space_; }
  u8* membase() const noexcept { return space_->GetVirtualMembase(); }
  u32 base() const noexcept { return base_; }
  u32 stack_pointer() const noexcept { return stack_pointer_; }
  u8* Host(u32 address) const noexcept { return membase() + address; }
  ppc::PPCContext& context() noexcept { return *thread_->GetContext(); }
  const ppc::PPCContext& context() const noexcept { return *thread_->GetContext(); }
  kernel::ThreadState& thread() noexcept { return *thread_; }
  // The KernelThread the calls run on; null for the form with a thread state of its own.
  kernel::KernelThread* kernel_thread() const noexcept { return kernel_thread_; }

  void RequestStop() noexcept { thread_->RequestStop(); }
  void ClearStop() noexcept { thread_->ClearStop(); }

  template <typename T>
  void Store(u32 address, T value) noexcept {
    StoreBE<T>(Host(address), value);
  }
  template <typename T>
  T Load(u32 address) const noexcept {
    return LoadBE<T>(Host(address));
  }

 private:
  void AllocateScratch();

  kernel::GuestAddressSpace* space_;
  u32 base_ = 0;
  u32 stack_pointer_ = 0;
  std::unique_ptr<kernel::TitleRuntime> own_runtime_;
  std::unique_ptr<kernel::ThreadState> owned_thread_;
  kernel::ThreadState* thread_ = nullptr;
  kernel::KernelThread* kernel_thread_ = nullptr;
};

}  // namespace kiv::test
