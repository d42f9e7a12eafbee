#pragma once
// The live guest threads of one title: numbered from 1, each with its KTHREAD block and its kernel
// object of the thread kind; started, found by id or handle, and let go once the thread has ended
// and the title no longer refers to it. Also the process's TLS slots, the fiber records of the
// title shims with the fibers' display names, and the guest's thread-notification routines.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <poll.h>

#include "base/platform/ranked_mutex.h"
#include "base/platform/wait_handle.h"
#include "base/types.h"
#include "kiv/error.h"
#include "kiv/interface.h"
#include "kernel/objects/kernel_thread.h"

namespace kiv::platform {
class Fiber;
}

namespace kiv::kernel {

class ObjectTable;
class TitleRuntime;

// A counted reference to a registered thread; the last one after the registry let go deletes it.
class ThreadReference {
 public:
  ThreadReference() = default;
  explicit ThreadReference(KernelThread* thread) noexcept;  // takes one count
  ThreadReference(const ThreadReference& other) noexcept : ThreadReference(other.thread_) {}
  ThreadReference(ThreadReference&& other) noexcept : thread_(std::exchange(other.thread_, nullptr)) {}
  ThreadReference& operator=(ThreadReference other) noexcept {
    std::swap(thread_, other.thread_);
    return *this;
  }
  ~ThreadReference();

  KernelThread* get() const noexcept { return thread_; }
  KernelThread* operator->() const noexcept { return thread_; }
  explicit operator bool() const noexcept { return thread_ != nullptr; }

 private:
  KernelThread* thread_ = nullptr;
};

struct FiberRecord {
  platform::Fiber* fiber = nullptr;
  u32 serial = 0;
  u32 guest_fiber = 0;
  u32 stack_base = 0;
  u8 flags = 0;  // bit 0: a converted thread, which owns neither host fiber nor stack
};

struct SocketWait {
  pollfd* sockets;
  size_t count;
};

class IObjectWaiter {
 public:
  virtual ~IObjectWaiter() = default;
  virtual platform::WaitResult WaitForHostHandle(platform::WaitHandle* handle, s64 timeout_ms) = 0;
  virtual u32 WaitForObject(u32 handle, u32 wait_reason, u32 processor_mode, u32 alertable, const s64* timeout) = 0;
  virtual u32 WaitForMultipleObjects(std::span<const u32> handles, u32 wait_type, u32 wait_reason, u32 processor_mode,
                                     u32 alertable, const s64* timeout) = 0;
  virtual platform::WaitResult WaitForSockets(std::span<pollfd> sockets, s64 timeout_ms) = 0;
};

class IThreadRegistry {
 public:
  static constexpr std::string_view kInterfaceName = "kiv::kernel::IThreadRegistry";
  static constexpr u32 kInterfaceVersion = 2;

  virtual ~IThreadRegistry() = default;
  virtual std::expected<u32, Error> StartThread(std::unique_ptr<KernelThread> thread) = 0;
  virtual std::expected<u32, Error> CreateThread(u32 start_address, u32 start_context) = 0;
  virtual KernelThread* GetCallingThread() = 0;
  virtual IObjectWaiter* GetObjectWaiter() = 0;
  virtual void SleepFor(s64 microseconds) = 0;
  virtual ThreadReference FindThreadByID(u32 thread_id) = 0;
  virtual ThreadReference FindThreadByHandle(u32 handle) = 0;
  virtual std::vector<ThreadReference> GetAllThreads() = 0;
  virtual std::optional<u32> AllocateTLS(ppc::PPCContext* context) = 0;
  virtual void FreeTLS(ppc::PPCContext* context, u32 slot) = 0;
  virtual std::optional<FiberRecord> GetFiber(u32 fiber) = 0;
  virtual void SetFiber(u32 fiber, FiberRecord record) = 0;
  virtual void RemoveFiber(u32 fiber) = 0;
  virtual const char* GetFiberName(u32 fiber, std::string_view owner) = 0;
  virtual void AddThreadNotifyRoutine(u32 record) = 0;
  virtual void RemoveThreadNotifyRoutine(u32 record) = 0;
};

class ThreadRegistry final : public IThreadRegistry, public IInterface, public IObjectWaiter {
 public:
  ThreadRegistry(TitleRuntime* runtime, ObjectTable* table);
  ~ThreadRegistry() override;
  ThreadRegistry(const ThreadRegistry&) = delete;
  ThreadRegistry& operator=(const ThreadRegistry&) = delete;

  // IThreadRegistry
  std::expected<u32, Error> StartThread(std::unique_ptr<KernelThread> thread) override;
  std::expected<u32, Error> CreateThread(u32 start_address, u32 start_context) override;
  KernelThread* GetCallingThread() override { return KernelThread::GetCallingThread(); }
  IObjectWaiter* GetObjectWaiter() override { return this; }
  void SleepFor(s64 microseconds) override { KernelThread::SleepFor(microseconds); }
  ThreadReference FindThreadByID(u32 thread_id) override;
  ThreadReference FindThreadByHandle(u32 handle) override;
  std::vector<ThreadReference> GetAllThreads() override;
  std::optional<u32> AllocateTLS(ppc::PPCContext* context) override;
  void FreeTLS(ppc::PPCContext* context, u32 slot) override;
  std::optional<FiberRecord> GetFiber(u32 fiber) override;
  void SetFiber(u32 fiber, FiberRecord record) override;
  void RemoveFiber(u32 fiber) override;
  const char* GetFiberName(u32 fiber, std::string_view owner) override;
  void AddThreadNotifyRoutine(u32 record) override;
  void RemoveThreadNotifyRoutine(u32 record) override;

  // IObjectWaiter
  platform::WaitResult WaitForHostHandle(platform::WaitHandle* handle, s64 timeout_ms) override;
  u32 WaitForObject(u32 handle, u32 wait_reason, u32 processor_mode, u32 alertable, const s64* timeout) override;
  u32 WaitForMultipleObjects(std::span<const u32> handles, u32 wait_type, u32 wait_reason, u32 processor_mode,
                             u32 alertable, const s64* timeout) override;
  platform::WaitResult WaitForSockets(std::span<pollfd> sockets, s64 timeout_ms) override;

  // The thread's kind-9 object died: the thread may go once it has finished too.
  void ReleaseThread(u32 thread_id);
  // The thread has finished: it may go once its object has died too.
  void ThreadFinished(KernelThread* thread);
  std::vector<u32> SnapshotNotifyRoutines();
  // Frees every fiber record's host fiber, guest stack and guest fiber block.
  void DestroyFibers();
  // The host thread a wait on the thread's object waits for.
  platform::WaitHandle* GetThreadWaitHandle(u32 thread_id);

 private:
  void LetGo(std::unique_ptr<KernelThread> thread);

  TitleRuntime* runtime_;
  ObjectTable* table_;
  platform::RankedSharedMutex thread_lock_{platform::LockRank::kThreadMap};
  std::unordered_map<u32, std::unique_ptr<KernelThread>> threads_;
  std::atomic<u32> next_thread_id_{0};
  platform::RankedMutex fiber_lock_{platform::LockRank::kLeaf};
  platform::RankedMutex notify_lock_{platform::LockRank::kLeaf};
  std::vector<u32> notify_routines_;
  std::unordered_map<u32, FiberRecord> fibers_;
  std::mutex fiber_name_lock_;
  std::unordered_map<u32, std::unique_ptr<char[]>> fiber_names_;
};

}  // namespace kiv::kernel
