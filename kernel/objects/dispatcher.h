#pragma once
// The kernel dispatcher as timers see it: a queue of work items run one at a time on a thread of
// its own, the timer items it disarms when it stops, and the guest DPC queue. This is the small
// host-thread form that timers need until the "Kernel Dispatch" guest thread, deferred
// XOVERLAPPED completion and the DPC drain are built; that work replaces this file.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/platform/timer_queue.h"
#include "base/types.h"

namespace kiv::kernel {

class IDPCQueue {
 public:
  virtual ~IDPCQueue() = default;
  // Queues the guest X_KDPC at `dpc` with its two system arguments; false when it is queued already.
  virtual bool InsertDPC(u32 dpc, u32 argument1, u32 argument2) = 0;
  // Runs the queued DPCs on the calling thread.
  virtual void RunDPCs() = 0;
};

class Dispatcher : public IDPCQueue {
 public:
  using WorkItem = std::move_only_function<void()>;

  Dispatcher() = default;
  ~Dispatcher() override;
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  void Start();
  // Ends the thread; work still queued is destroyed unrun, and every timer item is disarmed.
  void Stop();
  bool IsRunning() const noexcept;

  // Queues work for the dispatch thread; false (the item dropped) once stopped.
  bool Post(WorkItem work);
  // Keeps a timer item to disarm at Stop; false once stopped (the caller disarms it).
  bool AddTimerItem(std::weak_ptr<platform::TimerQueueWaitItem> item);
  // Drains the DPC queue on the dispatch thread.
  void PostRunDPCs();

  bool InsertDPC(u32 dpc, u32 argument1, u32 argument2) override;
  // Counts the drain; running the DPCs' guest code comes with the DPC queue.
  void RunDPCs() override;

  // What the DPC queue holds, oldest first, and how many drains ran (the drain itself, which runs
  // guest code, comes with the DPC queue).
  struct QueuedDPC {
    u32 dpc, argument1, argument2;
  };
  std::vector<QueuedDPC> GetQueuedDPCs() const;
  u32 GetDPCDrainCount() const;

 private:
  void Run();

  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::deque<WorkItem> work_;
  std::vector<std::weak_ptr<platform::TimerQueueWaitItem>> timer_items_;
  std::vector<QueuedDPC> dpcs_;
  u32 dpc_drains_ = 0;
  bool running_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kiv::kernel
