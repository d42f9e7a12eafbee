#pragma once
// Drives guest-callable exports the way translated code calls them: arguments 1 to 8 in r3 to r10,
// arguments 9 and up in the caller's parameter area at r1 + 0x50, the call on a thread with a bound
// guest thread state, the result read back from r3. Guest addresses 0 to kMemorySize - 1 are backed
// by zeroed host memory.
#include <initializer_list>
#include <memory>

#include "base/endian.h"
#include "base/types.h"
#include "kernel/objects/thread_state.h"
#include "ppc/context.h"

namespace kiv::testing {

class CallExport {
 public:
  static constexpr u32 kMemorySize = 1u << 20;
  static constexpr u32 kStackPointer = 0x80000;  // r1 of every call

  CallExport();
  ~CallExport();
  CallExport(const CallExport&) = delete;
  CallExport& operator=(const CallExport&) = delete;

  // Calls the export with the given arguments and returns all 64 bits of r3. Registers the call does
  // not set keep their values from the previous call (or what the test put there).
  u64 operator()(ppc::PPCFunc* function, std::initializer_list<u64> args = {});
  // Calls with the register file exactly as it stands.
  void Invoke(ppc::PPCFunc* function);

  u8* membase() const noexcept { return memory_; }
  ppc::PPCContext& context() noexcept { return *thread_->GetContext(); }
  kernel::ThreadState& thread() noexcept { return *thread_; }

  void RequestStop() noexcept { thread_->RequestStop(); }
  void ClearStop() noexcept { thread_->ClearStop(); }

  template <typename T>
  void Store(u32 address, T value) noexcept {
    StoreBE<T>(memory_ + address, value);
  }
  template <typename T>
  T Load(u32 address) const noexcept {
    return LoadBE<T>(memory_ + address);
  }

 private:
  u8* memory_;
  std::unique_ptr<kernel::ThreadState> thread_;
};

}  // namespace kiv::testing
