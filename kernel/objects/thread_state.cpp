#include "kernel/objects/thread_state.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/platform/thread.h"
#include "kernel/log_categories.h"

namespace kiv::kernel {

constinit thread_local ThreadState* detail::t_bound_thread_state = nullptr;

namespace {

u32 CallerSystemThreadID() noexcept { return static_cast<u32>(::syscall(SYS_gettid)); }

}  // namespace

ThreadState::ThreadState(u32 thread_id, u32 stack_pointer, u32 pcr_address, GuestAddressSpace* address_space,
                         TitleRuntime* runtime)
    : address_space_(address_space), runtime_(runtime), thread_id_(thread_id) {
  std::memset(&context_, 0, sizeof(context_));
  context_.fpscr = 0x0200A000;
  context_pointer_ = &context_;
  std::memset(&dpc_save_, 0, sizeof(dpc_save_));
  dpc_save_.mxcsr |= 0x1F80;  // all floating-point exceptions masked
  std::memset(&vector_save_, 0, sizeof(vector_save_));
  if (thread_id_ == 0xFFFFFFFFu) thread_id_ = CallerSystemThreadID() | 0x80000000u;
  context_.r1 = stack_pointer;
  context_.r13 = pcr_address;
  context_.thread_state = this;
  context_.stop_flag = &stop_flag_;
  context_.non_java = 1;
}

ThreadState::~ThreadState() {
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
  return std::atomic_ref<u8>(const_cast<u8&>(stop_flag_)).load(std::memory_order_relaxed) & 1u;
}

namespace detail {

void AbortNoRuntime() noexcept {
  // The module's id of the caller: the guest thread handle on the threads it started.
  log::Write(g_system_log, log::kFatal, "GetCurrent() called on thread 0x{:X}, which has no runtime",
             platform::GetCallerThreadID());
  log::Flush();
  std::abort();
}

}  // namespace detail
}  // namespace kiv::kernel
