/*
 * Sets up the execution record of a guest thread, answers for its identity and stop flag, and
 * pushes guest stack frames. The constructor seeds the register file and plants in it pointers to
 * the record and its stop byte, so code that holds only the context reaches both. One thread-local
 * pointer ties a record to the host thread that runs it. The checks that fail here log, flush and
 * abort, since the guest cannot go on from them.
 */
#include "kernel/objects/thread_state.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "base/endian.h"
#include "base/log.h"
#include "base/platform/thread.h"
#include "kernel/log_categories.h"

namespace kiv::kernel {

constinit thread_local ThreadState* detail::t_bound_thread_state = nullptr;
constinit thread_local KernelThread* detail::t_calling_thread = nullptr;
constinit thread_local s32 detail::t_interrupt_nesting = 0;
constinit thread_local bool detail::t_draining_dpcs = false;

namespace {

u32 CallerSystemThreadID() noexcept { return static_cast<u32>(::syscall(SYS_gettid)); }

// Deleted with the host thread's other thread-locals when the thread ends.
struct ParkedThread {
  std::unique_ptr<platform::Thread> thread;
};
thread_local ParkedThread t_parked_thread;

}  // namespace

void ParkThreadUntilExit(std::unique_ptr<platform::Thread> thread) noexcept {
  t_parked_thread.thread = std::move(thread);
}

ThreadState::ThreadState(u32 thread_id, u32 stack_pointer, u32 pcr_address, GuestAddressSpace* address_space,
                         TitleRuntime* runtime)
    : address_space_(address_space), runtime_(runtime), thread_id_(thread_id) {
  std::memset(&context_, 0, sizeof(context_));
  context_.fpscr = 0x0200A000;
  context_pointer_ = &context_;
  std::memset(&dpc_save_, 0, sizeof(dpc_save_));
  // The memset left this word zero, which would unmask every SSE exception once loaded, so the
  // mask bits have to be set after it.
  dpc_save_.mxcsr |= 0x1F80;  // all floating-point exceptions masked
  std::memset(&vector_save_, 0, sizeof(vector_save_));
  // The system id is that of the thread running this constructor, not of one that binds the state
  // later. System thread 0x1234 becomes 0x80001234.
  if (thread_id_ == 0xFFFFFFFFu) thread_id_ = CallerSystemThreadID() | 0x80000000u;
  context_.r1 = stack_pointer;
  context_.r13 = pcr_address;
  context_.thread_state = this;
  // The context now points into this object, so the state has to stay at its address for as long
  // as the context is used.
  context_.stop_flag = &stop_flag_;
  context_.non_java = 1;
}

ThreadState::~ThreadState() {
  // This clears the binding of the destroying host thread only; a state bound on another thread
  // must be unbound there first.
  if (detail::t_bound_thread_state == this) detail::t_bound_thread_state = nullptr;
}

u32 ThreadState::GetBoundThreadID() noexcept {
  ThreadState* state = detail::t_bound_thread_state;
  return state ? state->thread_id_ : 0xFFFFFFFFu;
}

// Other threads write the byte; translated code and the exports read it through the context slot.
void ThreadState::RequestStop() noexcept { std::atomic_ref<u8>(stop_flag_).store(1, std::memory_order_relaxed); }
void ThreadState::ClearStop() noexcept { std::atomic_ref<u8>(stop_flag_).store(0, std::memory_order_relaxed); }
bool ThreadState::IsStopRequested() const noexcept {
  // atomic_ref needs a non-const byte here; the load does not change it.
  return std::atomic_ref<u8>(const_cast<u8&>(stop_flag_)).load(std::memory_order_relaxed) & 1u;
}

namespace detail {

namespace {
constinit thread_local u8 t_test_byte [[gnu::tls_model("initial-exec")]] = 0;
}
[[gnu::noinline]] bool TestThreadLocalByte() noexcept { return t_test_byte & 1u; }

void AbortNoRuntime() noexcept {
  // The module's id of the caller: the guest thread handle on the threads it started.
  log::Write(g_system_log, log::kFatal, "GetCurrent() called on thread 0x{:X}, which has no runtime",
             platform::GetCallerThreadID());
  log::Flush();
  std::abort();
}

}  // namespace detail

u32 AllocateGuestStackFrame(ppc::PPCContext& context, u8* membase, u32 size) noexcept {
  const u32 r1 = static_cast<u32>(context.r1);
  // Tested before the subtraction, which would wrap: r1 0x40 less 0x60 would give 0xFFFFFFE0.
  if (r1 < size) [[unlikely]] {
    log::Write(g_cpu_log, log::kFatal,
               "check failed: size <= r1. PPC stack underflow, r1 ({:#x}) below a {:#x} byte frame", r1, size);
    log::Flush();
    std::abort();
  }
  // With r1 0x70001008 and size 0x50 the difference 0x70000FB8 rounds down to 0x70000FB0.
  const u32 new_r1 = (r1 - size) & ~0xFu;
  const u32 pcr = static_cast<u32>(context.r13);
  if (membase != nullptr && pcr != 0) {
    const u32 limit = LoadBE<u32>(membase + pcr + 0x74);
    if (limit != 0) {
      const u32 top = LoadBE<u32>(membase + pcr + 0x70);
      // Only a pointer on the thread's own stack is tested: fiber and DPC stacks lie elsewhere.
      if (new_r1 <= limit && limit < r1 && r1 <= top) [[unlikely]] {
        log::Write(g_cpu_log, log::kFatal,
                   "check failed: new_r1 > limit. PPC stack overflow, r1 ({:#x}) below stack_end_ptr ({:#x})", new_r1,
                   limit);
        log::Flush();
        std::abort();
      }
    }
  }
  return new_r1;
}

}  // namespace kiv::kernel
