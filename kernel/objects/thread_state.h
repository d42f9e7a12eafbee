#pragma once
// The execution record of one guest thread: its register file, its identity, the address space and
// title runtime it belongs to, save areas and its stop flag. A state is bound to the host thread that
// runs the guest thread; every host function the guest calls finds its thread through Get().
#include <memory>

#include "base/types.h"
#include "ppc/context.h"

namespace kiv::platform {
class Thread;
}

namespace kiv::kernel {

class GuestAddressSpace;
class KernelThread;
class TitleRuntime;
class ThreadState;

// The module's thread-locals. The exports, the import resolver, the safe points and the interrupt
// path read them, so they use the initial-exec model: one load relative to the thread pointer, no
// resolver call. All are zero when a host thread starts.
namespace detail {
// The state bound to the calling host thread.
extern constinit thread_local ThreadState* t_bound_thread_state [[gnu::tls_model("initial-exec")]];
// The guest thread this host thread runs.
extern constinit thread_local KernelThread* t_calling_thread [[gnu::tls_model("initial-exec")]];
// Depth of guest interrupts running on this host thread.
extern constinit thread_local s32 t_interrupt_nesting [[gnu::tls_model("initial-exec")]];
// This host thread is running queued DPCs now.
extern constinit thread_local bool t_draining_dpcs [[gnu::tls_model("initial-exec")]];
}  // namespace detail

// Keeps a platform thread object that cannot be deleted on its own thread until that host thread
// ends. A second park on the same host thread deletes the object parked before.
void ParkThreadUntilExit(std::unique_ptr<platform::Thread> thread) noexcept;

// Floating-point save area: f0 to f31, then the saved MXCSR.
struct DPCSaveArea {
  double fpr[32];
  u32 mxcsr;
};

struct VectorSaveArea {
  ppc::PPCVector vr[128];
  u16 vscr;  // the 16-bit word at context offset 0x148
};

class alignas(64) ThreadState {
 public:
  // A thread id of 0xFFFFFFFF stands for the calling host thread: its system thread id with bit 31 set.
  ThreadState(u32 thread_id, u32 stack_pointer, u32 pcr_address, GuestAddressSpace* address_space,
              TitleRuntime* runtime);
  ~ThreadState();
  ThreadState(const ThreadState&) = delete;
  ThreadState& operator=(const ThreadState&) = delete;

  // The calling host thread's binding; null unbinds.
  static void Bind(ThreadState* state) noexcept { detail::t_bound_thread_state = state; }
  static ThreadState* Get() noexcept { return detail::t_bound_thread_state; }
  // 0xFFFFFFFF when no state is bound.
  static u32 GetBoundThreadID() noexcept;

  GuestAddressSpace* GetAddressSpace() const noexcept { return address_space_; }
  TitleRuntime* GetRuntime() const noexcept { return runtime_; }
  u32 GetThreadID() const noexcept { return thread_id_; }
  ppc::PPCContext* GetContext() const noexcept { return context_pointer_; }
  DPCSaveArea& GetDPCSaveArea() noexcept { return dpc_save_; }
  VectorSaveArea& GetVectorSaveArea() noexcept { return vector_save_; }
  char*& GetStrtokContext() noexcept { return strtok_context_; }

  // Only the byte changes; waking and unwinding the thread is the caller's business.
  void RequestStop() noexcept;
  void ClearStop() noexcept;
  bool IsStopRequested() const noexcept;

 private:
  GuestAddressSpace* address_space_;
  TitleRuntime* runtime_;
  u32 thread_id_;
  ppc::PPCContext context_;
  ppc::PPCContext* context_pointer_;
  DPCSaveArea dpc_save_;
  VectorSaveArea vector_save_;
  char* strtok_context_ = nullptr;
  u8 stop_flag_ = 0;
};

namespace detail {
// The fatal stop of a host thread that needs a title runtime and has none.
[[noreturn]] void AbortNoRuntime() noexcept;
// Tests one initial-exec thread_local byte: what a safe point costs at the least, for comparison.
bool TestThreadLocalByte() noexcept;
}  // namespace detail

// Pushes a guest stack frame of `size` bytes: returns r1 - size rounded down to 16. Fatal when r1
// is below the size, or when the push takes a pointer inside the stack range of the thread's
// processor control region (limit, top] to the limit or below. Writes neither r1 nor the back chain.
u32 AllocateGuestStackFrame(ppc::PPCContext& context, u8* membase, u32 size) noexcept;

}  // namespace kiv::kernel
