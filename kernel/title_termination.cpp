// Ending a running title: its title-terminate notifications run on the Kernel Dispatch thread
// (highest priority first, within the time limit), then every other guest thread is asked to stop
// and, when it does not, stopped by force, while the host UI keeps running.
#include <algorithm>
#include <array>
#include <chrono>
#include <future>

#include "base/endian.h"
#include "base/log.h"
#include "base/platform/thread.h"
#include "base/platform/wait.h"
#include "kernel/log_categories.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/guest_memory.h"
#include "kernel/modules/function_dispatcher.h"
#include "kernel/objects/dispatcher.h"
#include "kernel/objects/kernel_thread.h"
#include "kernel/objects/thread_registry.h"
#include "kernel/settings.h"
#include "kernel/title_runtime.h"
#include "kiv/xam.h"

namespace kiv::kernel {
namespace {

// Milliseconds per pass after the first; each pass that ends with the thread still alive forces it
// again.
constexpr u32 kForcedStopPass = 5;

std::atomic<ui::IUIControl*> g_process_ui_control{nullptr};

// Shared by a notification work item and the thread that waits for it: the item may outlive the wait.
struct NotificationProgress {
  // Guest address of the routine now running, for the timeout warning; 0 before the first and
  // after the last.
  std::atomic<u32> routine{0};
  std::promise<int> done;
};

}  // namespace

bool PumpHostUI(u32 ms) noexcept {
  ui::IUIControl* control = g_process_ui_control.load(std::memory_order_acquire);
  return control && control->PumpEvents(ms);
}

void PublishProcessUIControl(ui::IUIControl* control) noexcept {
  g_process_ui_control.store(control, std::memory_order_release);
}

// Clears the pointer only while it still holds `control`, so a late withdrawal cannot remove a
// control published since.
void WithdrawProcessUIControl(ui::IUIControl* control) noexcept {
  g_process_ui_control.compare_exchange_strong(control, nullptr, std::memory_order_acq_rel);
}

// Binds the loop below to the steady clock, the host UI and this thread; one without a host thread
// counts as ended.
void WaitForThreadExit(KernelThread& thread, u32 timeout_ms, std::string_view message,
                       const log::LogCategory& category) {
  const ThreadExitWaiter waiter{
      [] {
        return static_cast<u64>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count());
      },
      [](u32 ms) { return PumpHostUI(ms); },
      [&thread](u32 ms) {
        platform::Thread* host = thread.GetThread();
        return !host || platform::Wait(host, false, ms) != platform::WaitResult::kTimeout;
      },
      [&thread] { thread.ForceStop(); },
      [&thread] { return thread.GetThread() != nullptr; },
  };
  WaitForThreadExit(timeout_ms, message, waiter, category);
}

// Repeats passes until the thread ends or has no host thread after a forced stop; there is no
// overall limit. `timeout_ms` bounds the first pass and then spaces the warnings: with 12, one
// comes after the first 12 ms, then one after every third 5 ms pass (5, 10, 15).
void WaitForThreadExit(u32 timeout_ms, std::string_view message, const ThreadExitWaiter& waiter,
                       const log::LogCategory& category) {
  u64 budget = timeout_ms;
  u64 carried = 0;
  for (;;) {
    const u64 deadline = waiter.now_ms() + budget;
    bool ended = false;
    for (;;) {
      if (waiter.wait(0)) {
        ended = true;
        break;
      }
      const u64 now = waiter.now_ms();
      // Leaves before the subtraction could wrap, so `remaining` is at least 1; a zero timeout
      // still gets the check above.
      if (now + 1 > deadline) break;
      const u64 remaining = deadline - now;
      // Slices of at most 2 ms keep the UI responsive and the exit check frequent. Without a
      // working pump, the rest of the pass is one blocking wait.
      if (waiter.pump(static_cast<u32>(std::min<u64>(remaining, 2)))) continue;
      ended = waiter.wait(static_cast<u32>(std::min<u64>(remaining, 0xFFFFFFFE)));
      break;
    }
    if (ended) return;
    u64 value = budget + carried;
    if (value >= timeout_ms) {
      log::Write(category, log::kWarning, "{}", message);
      value = 0;
    }
    carried = value;
    waiter.force_stop();
    budget = kForcedStopPass;
    if (!waiter.has_host_thread()) return;
  }
}

void TitleState::TerminateTitle() {
  log::Write(g_system_log, log::kDetail, "TitleRuntime::TerminateTitle");
  const bool guest_caller = KernelThread::IsInThread();
  // A host caller does the work each time and leaves the flag alone; among guest callers only the
  // first does it, and later ones go straight to their own exit.
  if (!guest_caller || !first_terminate_.exchange(true, std::memory_order_acq_rel)) {
    const u32 timeout = GetRuntimeSettings().terminate_timeout_ms.Get();
    const bool timed_out = RunTitleTerminateNotifications(timeout);
    StopGuestThreads(timeout, timed_out);
  }
  // StopGuestThreads skips the calling thread, so a guest caller has to end itself here.
  if (!guest_caller) return;
  KernelThread::Exit(0);
}

void TitleState::ExitTitle(TitleExitReason reason) {
  // Latched first, because a guest caller does not come back from TerminateTitle.
  LatchTitleExit(reason);
  TerminateTitle();
}

bool TitleState::RunTitleTerminateNotifications(u32 timeout_ms) {
  std::vector<u32> registrations;
  {
    std::lock_guard lock(registration_lock_);
    // Taking the whole list means a second termination does not run the same registrations again,
    // and the lock is not held while routines run.
    registrations.swap(registrations_);
  }
  if (registrations.empty() || !dispatcher_ || !dispatcher_->IsRunning()) return false;

  // The records are the title's: a registration that cannot be read is dropped, not followed.
  struct Registration {
    u32 address;
    u32 routine;
    s32 priority;
    u32 order;  // registration order, which breaks ties
  };
  std::vector<Registration> records;
  records.reserve(registrations.size());
  for (u32 address : registrations) {
    std::array<u8, 8> record;
    if (!guest_memory_ || !guest_memory_->CopyFrom(address, record)) continue;
    records.push_back({address, LoadBE<u32>(record.data()), LoadBE<s32>(record.data() + 4),
                       static_cast<u32>(records.size())});
  }
  // Higher priorities first, equal ones in registration order. std::sort with the order as the tie-break:
  // std::stable_sort's temporary buffer is deprecated in C++23, which clang reports in libstdc++ 12.
  std::sort(records.begin(), records.end(), [](const Registration& a, const Registration& b) {
    return a.priority != b.priority ? a.priority > b.priority : a.order < b.order;
  });

  auto progress = std::make_shared<NotificationProgress>();
  std::future<int> done = progress->done.get_future();
  auto work = [functions = function_dispatcher_, records = std::move(records), progress]() mutable {
    for (const Registration& record : records) {
      progress->routine.exchange(record.routine, std::memory_order_acq_rel);
      log::Write(g_system_log, log::kNotice, "Title terminate notification {:08X} with registration {:08X}",
                 record.routine, record.address);
      const u64 arguments[] = {record.address};
      functions->ExecuteTrap(ThreadState::Get(), record.routine, arguments, 1);
    }
    progress->routine.store(0, std::memory_order_release);
    progress->done.set_value(1);
  };
  // Posting and then waiting here would make the dispatch thread wait for itself, so the routines
  // run inline, without the time limit.
  if (dispatcher_->IsDispatchThread()) {
    work();
    return false;
  }
  dispatcher_->Post(std::move(work));
  // The local `progress` keeps the promise alive, so an item that is dropped unrun ends in the
  // timeout too, with routine 0 in the warning.
  if (done.wait_for(std::chrono::milliseconds(timeout_ms)) == std::future_status::ready) return false;
  log::Write(g_system_log, log::kWarning, "Title terminate notification {:08X} still running after {} ms",
             progress->routine.load(std::memory_order_acquire), timeout_ms);
  dispatcher_->RequestStop();
  return true;
}

// Suspensions nest, so a count of 3 takes three resumes; a failed resume ends the loop rather than
// spinning on it.
void RequestStopAndResume(KernelThread& thread) {
  thread.RequestStop(0);
  // A stop request needs a running thread.
  while (thread.GetSuspendCount() != 0) {
    u32 previous = 0;
    if (thread.Resume(&previous) != 0) break;
  }
}

// Asks every collected thread to stop before waiting for any, so they wind down side by side. The
// timeout applies to each wait in turn, not to the whole: three stuck threads can take three
// timeouts before the last is forced.
void TitleState::StopGuestThreads(u32 timeout_ms, bool notifications_timed_out) {
  terminating_.store(true, std::memory_order_release);
  if (!thread_registry_) return;
  std::vector<ThreadReference> threads;
  for (ThreadReference& thread : thread_registry_->GetAllThreads()) {
    if (thread->IsGuestThread() && !KernelThread::IsInThread(thread.get())) threads.push_back(std::move(thread));
  }
  // A stuck routine still occupies the dispatch thread, so it is stopped like the others. It
  // cannot be the caller, since the inline path reports no timeout.
  if (notifications_timed_out && dispatcher_) {
    if (ThreadReference dispatch = dispatcher_->GetDispatchThread()) threads.push_back(std::move(dispatch));
  }
  for (ThreadReference& thread : threads) RequestStopAndResume(*thread.get());
  if (xam_lifecycle_) xam_lifecycle_->NotifyThreadsStopping();
  for (ThreadReference& thread : threads) {
    if (!thread->GetThread()) continue;
    WaitForThreadExit(*thread.get(), timeout_ms,
                      fmt::format("Guest thread {:08X} '{}' entry {:08X} still running after {} ms",
                                  thread->GetThreadID(), thread->GetName(), thread->GetCreationParams().start_address,
                                  timeout_ms));
  }
}

}  // namespace kiv::kernel
