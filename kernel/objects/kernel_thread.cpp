#include "kernel/objects/kernel_thread.h"

#include <mutex>

#include "base/endian.h"
#include "base/platform/thread.h"
#include "base/thread_stop.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/guest_range.h"
#include "kernel/objects/thread_state.h"

namespace kiv::kernel {
namespace {

thread_local bool t_has_pending_apcs = false;

std::mutex g_apc_sink_lock;
testing::APCSink g_apc_sink;

}  // namespace

KernelThread* KernelThread::GetCallingThread() noexcept { return detail::t_calling_thread; }
void KernelThread::SetCallingThread(KernelThread* thread) noexcept { detail::t_calling_thread = thread; }

void KernelThread::SetActiveCPU(u32 cpu) noexcept {
  active_cpu_ = cpu;
  if (state_ == nullptr || state_->GetAddressSpace() == nullptr) return;
  const u32 pcr = static_cast<u32>(state_->GetContext()->r13);
  if (pcr == 0) return;
  if (auto byte = CheckGuestRange(*state_->GetAddressSpace(), pcr + 0x10C, 1, GuestAccess::kWrite)) {
    (*byte)[0] = static_cast<u8>(cpu);
  }
}

u32 KernelThread::GetActiveCPU() const noexcept { return active_cpu_; }

bool KernelThread::IsInThread() noexcept { return ThreadState::Get() != nullptr; }

u32 KernelThread::GetCurrentThreadHandle() noexcept { return IsInThread() ? platform::GetCallerThreadID() : 0; }

u32 KernelThread::GetCurrentThreadID() noexcept {
  ThreadState* state = ThreadState::Get();
  return state ? state->GetThreadID() : 0;
}

u32 KernelThread::GetCurrentKThreadAddress() noexcept {
  ThreadState* state = ThreadState::Get();
  if (!state || !state->GetAddressSpace()) return 0;
  const u32 pcr = static_cast<u32>(state->GetContext()->r13);
  if (pcr == 0) return 0;
  auto word = CheckGuestRange(*state->GetAddressSpace(), pcr + 0x100, 4, GuestAccess::kRead);
  return word ? LoadBE<u32>(word->data()) : 0;
}

void KernelThread::CheckStop() {
  ThreadState* state = ThreadState::Get();
  if (state && state->IsStopRequested()) [[unlikely]] throw ThreadStop{0};
}

bool KernelThread::IsStopPending() noexcept {
  ThreadState* state = ThreadState::Get();
  return state && state->IsStopRequested();
}

bool KernelThread::HasPendingAPCs() noexcept { return t_has_pending_apcs; }

bool KernelThread::EnqueueAPCByID(TitleRuntime&, u32 thread_id, u32 routine, u32 argument1, u32 argument2,
                                  u32 argument3) {
  std::lock_guard lock(g_apc_sink_lock);
  return g_apc_sink && g_apc_sink(thread_id, routine, argument1, argument2, argument3);
}

namespace testing {
void SetCallerHasPendingAPCs(bool pending) noexcept { t_has_pending_apcs = pending; }
void SetAPCSink(APCSink sink) {
  std::lock_guard lock(g_apc_sink_lock);
  g_apc_sink = std::move(sink);
}
}  // namespace testing

}  // namespace kiv::kernel
