// Suspension and redirection of a running thread through a real-time signal. The requester posts a
// request to the target's control block and signals it; the handler, on the target thread, asks
// the caller's predicate about the interrupted instruction and answers. A suspended thread stays
// parked inside the handler until Resume; a redirected one returns from the handler into a
// trampoline that calls the target as if the interrupted code had called it.
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "base/platform/futex.h"
#include "base/platform/thread_control.h"

extern "C" void kiv_platform_redirect_trampoline();

namespace kiv::platform {

int SuspendSignalNumber() noexcept { return SIGRTMIN + 5; }

namespace detail {
namespace {

// How long a requester waits for the target to take the signal. A thread that has the signal
// blocked that long (glibc blocks all signals briefly while it creates or ends a thread) is
// treated as "not possible".
constexpr auto kAnswerTimeout = std::chrono::milliseconds(250);

// Makes the interrupted code call `target`: below the red zone, a frame holding the interrupted
// instruction (the return address), the interrupted stack pointer and the target, which the
// trampoline's unwind rules read back.
void RewriteForRedirect(ucontext_t& context, void (*target)()) noexcept {
  greg_t* registers = context.uc_mcontext.gregs;
  const uintptr_t interrupted_sp = static_cast<uintptr_t>(registers[REG_RSP]);
  const uintptr_t frame_sp = (interrupted_sp - 128 - 32) & ~uintptr_t{15};
  auto* frame = reinterpret_cast<u64*>(frame_sp);
  frame[0] = static_cast<u64>(registers[REG_RIP]);
  frame[1] = interrupted_sp;
  frame[2] = reinterpret_cast<u64>(target);
  frame[3] = 0;
  registers[REG_RSP] = static_cast<greg_t>(frame_sp);
  registers[REG_RIP] = reinterpret_cast<greg_t>(&kiv_platform_redirect_trampoline);
}

void SafePointSignalHandler(int, siginfo_t*, void* raw_context) {
  const int saved_errno = errno;
  ThreadControl* control = CurrentThreadControl();
  u32 pending = kRequestPending;
  if (!control ||
      !control->request.compare_exchange_strong(pending, kRequestTaken, std::memory_order_acq_rel)) {
    errno = saved_errno;
    return;  // a stray signal, or a request its sender already gave up on
  }
  auto& context = *static_cast<ucontext_t*>(raw_context);
  const auto address = static_cast<uintptr_t>(context.uc_mcontext.gregs[REG_RIP]);
  const bool accepted = control->predicate && control->predicate(address, control->predicate_context);
  const bool suspend = control->request_kind == kRequestSuspend;
  if (accepted && !suspend) RewriteForRedirect(context, control->redirect_target);
  if (accepted && suspend) control->parked.store(1, std::memory_order_seq_cst);
  control->request_result = accepted;
  control->request.store(kRequestDone, std::memory_order_release);
  FutexWake(control->request, 1);
  if (accepted && suspend) {
    while (control->resume.load(std::memory_order_acquire) == 0) FutexWait(control->resume, 0, nullptr);
    control->resume.store(0, std::memory_order_relaxed);
  }
  errno = saved_errno;
}

}  // namespace

void InstallSuspendSignalHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = SafePointSignalHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SuspendSignalNumber(), &action, nullptr);
  });
}

bool SendSafePointRequest(ThreadControl& control, u32 kind, SafePointPredicate predicate, void* context,
                          void (*target)()) {
  using Clock = std::chrono::steady_clock;
  std::lock_guard lock(control.request_lock);
  const pid_t tid = control.tid.load(std::memory_order_relaxed);
  if (!control.alive || tid == 0 || tid == static_cast<pid_t>(syscall(SYS_gettid))) return false;
  if (control.gate.load(std::memory_order_acquire) != kGateOpen) return false;  // not running yet
  if (control.parked.load(std::memory_order_acquire)) return false;           // already parked
  control.request_kind = kind;
  control.predicate = predicate;
  control.predicate_context = context;
  control.redirect_target = target;
  control.request_result = false;
  control.request.store(kRequestPending, std::memory_order_release);
  if (syscall(SYS_tgkill, getpid(), tid, SuspendSignalNumber()) != 0) {
    control.request.store(kRequestIdle, std::memory_order_relaxed);
    return false;
  }
  const auto deadline = Clock::now() + kAnswerTimeout;
  for (;;) {
    u32 state = control.request.load(std::memory_order_acquire);
    if (state == kRequestDone) break;
    if (state == kRequestPending && Clock::now() >= deadline) {
      if (control.request.compare_exchange_strong(state, kRequestIdle, std::memory_order_acq_rel)) return false;
      continue;
    }
    // Once the handler took the request it answers promptly: wait without a deadline.
    FutexWait(control.request, state, state == kRequestPending ? &deadline : nullptr);
  }
  const bool result = control.request_result;
  control.request.store(kRequestIdle, std::memory_order_relaxed);
  return result;
}

bool ReleaseParkedThread(ThreadControl& control) {
  u32 parked = 1;
  if (!control.parked.compare_exchange_strong(parked, 0, std::memory_order_acq_rel)) return false;
  control.resume.store(1, std::memory_order_release);
  FutexWake(control.resume, 1);
  return true;
}

}  // namespace detail
}  // namespace kiv::platform
