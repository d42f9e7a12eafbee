/*
 * Runs host threads and lets other threads name, prioritise, pin, suspend, redirect and resume
 * them. A Thread object and the thread it stands for share a ThreadControl block, so either may go
 * first. A created thread publishes its id and waiter, waits at a gate that Resume opens, runs its
 * body and then signals its object; a thread started elsewhere gets the same block by registering
 * itself. Two locks in the block divide the work: `lock` guards the name, the waiter and the
 * object's lifetime during signalling, while `request_lock` guards `alive` and with it each use of
 * the native id on another thread's behalf.
 */
#include "base/platform/thread.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "base/platform/futex.h"
#include "base/platform/signal_stack.h"
#include "base/platform/thread_control.h"
#include "base/thread_stop.h"

namespace kiv::platform {
namespace detail {
namespace {

constexpr size_t kDefaultStackBytes = 8 * 1024 * 1024;
constexpr size_t kLinuxNameBytes = 15;

// A raw pointer beside the owning one, so the signal handler reads it without touching a
// shared_ptr; `t_control_owner` keeps the block alive for as long as this is set.
thread_local ThreadControl* t_control = nullptr;
thread_local std::shared_ptr<ThreadControl> t_control_owner;
thread_local u32 t_caller_id = 0;
// A flag of its own, so that 0 can be set as an id too.
thread_local bool t_caller_id_set = false;

pid_t CurrentTid() noexcept { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The first 15 bytes, cut back to a whole UTF-8 character.
std::string HostName(std::string_view name) {
  if (name.size() <= kLinuxNameBytes) return std::string(name);
  // If the byte at the cut is a continuation byte, the cut would split a character. With a
  // three-byte character at bytes 13 to 15, the cut moves from 15 to 13 and the whole character is
  // dropped.
  size_t cut = kLinuxNameBytes;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

void ApplyHostName(pid_t tid, std::string_view name) {
  const std::string host = HostName(name);
  if (tid == CurrentTid()) {
    pthread_setname_np(pthread_self(), host.c_str());
    return;
  }
  // Another thread of the process is renamed through its comm file; a failure to open or write it
  // is ignored, as the host name is only a label.
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/self/task/%d/comm", static_cast<int>(tid));
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t written = write(fd, host.data(), host.size());
  close(fd);
}

// Steps -2..2 as nice values; raising above normal needs privileges and is then refused.
void ApplyHostPriority(pid_t tid, s32 step) { setpriority(PRIO_PROCESS, static_cast<id_t>(tid), -5 * step); }

void ApplyHostAffinity(pid_t tid, u64 mask) {
  // Taken once, from the mask of the thread that makes the first call; later calls reuse it even
  // if that mask has changed since.
  static const std::vector<int> usable = [] {
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
      }
    }
    return cpus;
  }();
  cpu_set_t set;
  CPU_ZERO(&set);
  bool any = false;
  for (size_t bit = 0; bit < 64 && bit < usable.size(); ++bit) {
    // Bit n selects the n-th usable CPU, not CPU n: with usable CPUs 4, 5, 6 and 7, mask 5 (bits 0
    // and 2) selects CPUs 4 and 6. Bits beyond the list are ignored.
    if (mask >> bit & 1) {
      CPU_SET(usable[bit], &set);
      any = true;
    }
  }
  // A mask that selects no usable CPU leaves the thread's affinity as it was.
  if (any) sched_setaffinity(tid, sizeof(set), &set);
}

void PublishStart(ThreadControl& control) {
  control.tid.store(CurrentTid(), std::memory_order_relaxed);
  {
    std::lock_guard lock(control.lock);
    control.waiter = &CurrentWaiter();
  }
  // Released last, so that Create, which waits for this word, sees the id and the waiter.
  control.started.store(1, std::memory_order_release);
  FutexWake(control.started, 1);
}

// The end of a thread: no more callbacks or signals reach it, its mutants are abandoned, then its
// object is signalled.
void FinishThread(ThreadControl& control) {
  {
    std::lock_guard lock(control.lock);
    // QueueUserCallback reads the pointer under the same lock, so once it is null no callback can
    // reach the waiter that is given back below.
    control.waiter = nullptr;
  }
  {
    std::lock_guard lock(control.request_lock);
    // Taking the lock waits for a request in progress to finish. From here on nobody uses the
    // native id, which the kernel may give to another thread after this one ends.
    control.alive = false;
  }
  ReleaseCurrentWaiter();
  // Held across the signalling because ~Thread clears the object pointer under this lock: the
  // object is either still whole here or already null.
  std::lock_guard lock(control.lock);
  control.ended.store(true, std::memory_order_release);
  if (Thread* object = control.object.load(std::memory_order_acquire)) FinishThreadSignal(*object);
}

void* ThreadEntry(void* argument) {
  // Takes over the reference that Create put on the heap; the block then outlives the Thread
  // object if that is destroyed first.
  std::shared_ptr<ThreadControl> control(std::move(*static_cast<std::shared_ptr<ThreadControl>*>(argument)));
  delete static_cast<std::shared_ptr<ThreadControl>*>(argument);
  EnsureAlternateSignalStack();
  t_control = control.get();
  t_control_owner = control;
  if (const s32 step = control->priority.load(std::memory_order_relaxed)) ApplyHostPriority(CurrentTid(), step);
  PublishStart(*control);

  while (control->gate.load(std::memory_order_acquire) == kGateClosed) FutexWait(control->gate, kGateClosed, nullptr);
  // An abandoned gate skips the body but still goes through FinishThread, so the waiter is given
  // back.
  if (control->gate.load(std::memory_order_acquire) == kGateOpen) {
    try {
      control->body();
    } catch (const ThreadStop&) {
    }
  }
  // Destroys what the body captured before the thread's end is signalled.
  control->body = nullptr;
  FinishThread(*control);
  t_control = nullptr;
  t_control_owner.reset();
  return nullptr;
}

// Threads the module did not create own their thread object through this, until they end.
struct RegisteredThread {
  std::unique_ptr<Thread> object;
  ~RegisteredThread() {
    if (!object) return;
    if (ThreadControl* control = t_control) {
      // Signals the end while the object still exists; only then is the object destroyed below.
      FinishThread(*control);
      t_control = nullptr;
    }
    object.reset();
    t_control_owner.reset();
  }
};
thread_local RegisteredThread t_registered;

}  // namespace

ThreadControl* CurrentThreadControl() noexcept { return t_control; }
void FinishThreadSignal(Thread& thread) noexcept { thread.SignalEnded(); }

}  // namespace detail

using detail::ThreadControl;

Thread::Thread(std::shared_ptr<ThreadControl> control) : EventState(true, false), control_(std::move(control)) {
  control_->object.store(this, std::memory_order_release);
}

Thread::~Thread() {
  {
    // Waits for a FinishThread that is signalling this object; after the pointer is cleared, the
    // ending thread leaves the object alone.
    std::lock_guard lock(control_->lock);
    control_->object.store(nullptr, std::memory_order_release);
  }
  // A thread that was never started must not stay parked at its gate forever.
  u32 closed = detail::kGateClosed;
  if (control_->gate.compare_exchange_strong(closed, detail::kGateAbandoned, std::memory_order_acq_rel)) {
    detail::FutexWake(control_->gate, 1);
  }
}

void Thread::SignalEnded() noexcept { SetState(); }

std::unique_ptr<Thread> Thread::Create(CreationParameters parameters, std::function<void()> body) {
  detail::InstallSuspendSignalHandler();
  auto control = std::make_shared<ThreadControl>();
  control->body = std::move(body);
  // Stored before the thread exists, so ThreadEntry applies it before the body runs.
  control->priority.store(std::clamp(parameters.initial_priority, -2, 2), std::memory_order_relaxed);
  std::unique_ptr<Thread> thread(new Thread(control));

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  const size_t stack = parameters.stack_size ? parameters.stack_size : detail::kDefaultStackBytes;
  pthread_attr_setstacksize(&attributes, std::max<size_t>(stack, PTHREAD_STACK_MIN));
  // A heap copy keeps the block alive until ThreadEntry takes it over.
  auto* argument = new std::shared_ptr<ThreadControl>(control);
  pthread_t handle;
  const int rc = pthread_create(&handle, &attributes, detail::ThreadEntry, argument);
  pthread_attr_destroy(&attributes);
  if (rc != 0) {
    // No thread started to take the reference, so it is freed here.
    delete argument;
    control->gate.store(detail::kGateAbandoned, std::memory_order_relaxed);
    return nullptr;
  }
  // The native id and the waiter exist once Create returns.
  while (control->started.load(std::memory_order_acquire) == 0) detail::FutexWait(control->started, 0, nullptr);
  if (!parameters.create_suspended) thread->Resume();
  return thread;
}

Thread* Thread::GetCallingThread() noexcept {
  ThreadControl* control = detail::CurrentThreadControl();
  return control ? control->object.load(std::memory_order_acquire) : nullptr;
}

bool Thread::Resume() {
  u32 closed = detail::kGateClosed;
  if (control_->gate.compare_exchange_strong(closed, detail::kGateOpen, std::memory_order_acq_rel)) {
    detail::FutexWake(control_->gate, 1);
    return true;
  }
  // A failed exchange leaves the gate's actual state in `closed`: abandoned means there is nothing
  // to run, while open means the thread was started before and may be parked at a safe point.
  if (closed == detail::kGateAbandoned) return false;
  detail::ReleaseParkedThread(*control_);
  return true;
}

void Thread::SetName(std::string_view name) {
  {
    std::lock_guard lock(control_->lock);
    control_->name = std::string(name);
  }
  // The two locks are taken one after the other, never nested. The full name is kept above; the
  // host gets only the shortened one.
  std::lock_guard lock(control_->request_lock);
  if (control_->alive) detail::ApplyHostName(control_->tid.load(std::memory_order_relaxed), name);
}

std::string Thread::name() const {
  std::lock_guard lock(control_->lock);
  return control_->name;
}

u32 Thread::system_id() const noexcept { return static_cast<u32>(control_->tid.load(std::memory_order_relaxed)); }

void Thread::SetPriority(s32 step) {
  step = std::clamp(step, -2, 2);
  control_->priority.store(step, std::memory_order_relaxed);
  std::lock_guard lock(control_->request_lock);
  if (control_->alive) detail::ApplyHostPriority(control_->tid.load(std::memory_order_relaxed), step);
}

s32 Thread::priority() const noexcept { return control_->priority.load(std::memory_order_relaxed); }

void Thread::SetAffinityMask(u64 mask) {
  std::lock_guard lock(control_->request_lock);
  if (control_->alive) detail::ApplyHostAffinity(control_->tid.load(std::memory_order_relaxed), mask);
}

void Thread::QueueUserCallback(std::function<void()> callback) {
  std::lock_guard lock(control_->lock);
  // After the thread's end the waiter is null and the callback is dropped without being run.
  if (control_->waiter) detail::QueueCallback(*control_->waiter, std::move(callback));
}

bool Thread::SuspendAtSafePoint(SafePointPredicate predicate, void* context) {
  return detail::SendSafePointRequest(*control_, detail::kRequestSuspend, predicate, context, nullptr);
}

bool Thread::RedirectAtSafePoint(SafePointPredicate predicate, void* context, void (*target)()) {
  return detail::SendSafePointRequest(*control_, detail::kRequestRedirect, predicate, context, target);
}

bool Thread::has_ended() const noexcept { return control_->ended.load(std::memory_order_acquire); }

void SetCurrentThreadName(std::string_view name) {
  if (Thread* thread = Thread::GetCallingThread()) {
    thread->SetName(name);
    return;
  }
  pthread_setname_np(pthread_self(), detail::HostName(name).c_str());
}

u32 GetCallerThreadID() noexcept {
  return detail::t_caller_id_set ? detail::t_caller_id : GetCallerSystemThreadID();
}

void SetCallerThreadID(u32 id) noexcept {
  detail::t_caller_id = id;
  detail::t_caller_id_set = true;
}

u32 GetCallerSystemThreadID() noexcept { return static_cast<u32>(detail::CurrentTid()); }

std::chrono::nanoseconds GetCurrentThreadCPUTime() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

void RegisterCurrentThreadImpl() {
  // A thread that Create started, or that registered before, keeps the block it has.
  if (detail::t_control) return;
  // The waiter first: thread-locals end in reverse order, so the thread's record stops taking
  // callbacks before its waiter goes back to the pool.
  detail::CurrentWaiter();
  detail::InstallSuspendSignalHandler();
  EnsureAlternateSignalStack();
  auto control = std::make_shared<ThreadControl>();
  // The thread is already running, and SendSafePointRequest refuses a target whose gate is not
  // open.
  control->gate.store(detail::kGateOpen, std::memory_order_relaxed);
  detail::t_registered.object.reset(new Thread(control));
  detail::t_control = control.get();
  detail::t_control_owner = control;
  detail::PublishStart(*control);
}

namespace detail {
void RegisterCurrentThread() { RegisterCurrentThreadImpl(); }
}  // namespace detail

void PrepareThreadForCrash() { EnsureAlternateSignalStack(); }

}  // namespace kiv::platform
