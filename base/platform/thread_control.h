#pragma once
// The state a thread shares with its thread object, kept alive by both, so either may go first.
#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/platform/thread.h"
#include "base/platform/wait_engine.h"

namespace kiv::platform::detail {

enum StartGate : u32 { kGateClosed = 0, kGateOpen = 1, kGateAbandoned = 2 };
enum RequestState : u32 { kRequestIdle = 0, kRequestPending = 1, kRequestTaken = 2, kRequestDone = 3 };
enum RequestKind : u32 { kRequestSuspend = 0, kRequestRedirect = 1 };

struct ThreadControl {
  // Guards object's end signal, waiter and name.
  mutable std::mutex lock;
  std::atomic<Thread*> object{nullptr};
  Waiter* waiter = nullptr;  // while the thread runs
  std::string name;
  std::function<void()> body;

  std::atomic<pid_t> tid{0};
  std::atomic<u32> started{0};  // futex: 1 once tid and waiter are published
  std::atomic<u32> gate{kGateClosed};
  std::atomic<bool> ended{false};
  std::atomic<s32> priority{0};

  // One suspension or redirection request at a time, answered by the signal handler. `alive` is
  // cleared under request_lock as the thread ends, so no signal is sent to a reused thread id.
  std::mutex request_lock;
  bool alive = true;
  std::atomic<u32> request{kRequestIdle};
  u32 request_kind = kRequestSuspend;
  SafePointPredicate predicate = nullptr;
  void* predicate_context = nullptr;
  void (*redirect_target)() = nullptr;
  bool request_result = false;
  std::atomic<u32> parked{0};
  std::atomic<u32> resume{0};
};

// The calling thread's control block (null on threads neither created nor registered).
ThreadControl* CurrentThreadControl() noexcept;

void InstallSuspendSignalHandler();
bool SendSafePointRequest(ThreadControl& control, u32 kind, SafePointPredicate predicate, void* context,
                          void (*target)());
bool ReleaseParkedThread(ThreadControl& control);

}  // namespace kiv::platform::detail
