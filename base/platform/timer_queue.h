#pragma once
// The platform timer queue: one timer thread runs every queued callback at its deadline on the
// steady clock. A recurring item's next deadline is its previous deadline plus the period, so it
// does not drift. The queue owns each item while it is armed and hands out weak references.
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "base/types.h"

namespace kiv::platform {

class TimerQueue;

class TimerQueueWaitItem {
 public:
  using Callback = std::function<void(void*)>;

  TimerQueueWaitItem(Callback callback, void* userdata, std::chrono::steady_clock::time_point due,
                     std::chrono::milliseconds period);

  // Stops the item. When its callback is running on the timer thread, waits for it to return,
  // unless Disarm is called from that callback's own thread.
  void Disarm();

  // The deadline the item is queued for; while its callback runs, the deadline it runs for.
  std::chrono::steady_clock::time_point GetDeadline() const;

 private:
  friend class TimerQueue;

  Callback callback_;
  void* userdata_;
  std::chrono::steady_clock::time_point due_;
  const std::chrono::milliseconds period_;
  // Guarded by the queue's lock.
  bool armed_ = true;
  bool running_ = false;
  bool queued_ = false;
};

using TimerCallback = TimerQueueWaitItem::Callback;

// Queues `callback(userdata)` once at `due`.
std::weak_ptr<TimerQueueWaitItem> QueueTimerOnce(TimerCallback callback, void* userdata,
                                                 std::chrono::steady_clock::time_point due);
// Queues `callback(userdata)` at `due` and then every `period` (at least 1 ms) until disarmed.
std::weak_ptr<TimerQueueWaitItem> QueueTimerRecurring(TimerCallback callback, void* userdata,
                                                      std::chrono::steady_clock::time_point due,
                                                      std::chrono::milliseconds period);

// A repeating timer owned by its holder: disarmed when destroyed.
class HighResolutionTimer {
 public:
  static std::unique_ptr<HighResolutionTimer> CreateRepeating(std::chrono::milliseconds period,
                                                              std::function<void()> callback);
  ~HighResolutionTimer();

 private:
  explicit HighResolutionTimer(std::weak_ptr<TimerQueueWaitItem> item) : item_(std::move(item)) {}
  std::weak_ptr<TimerQueueWaitItem> item_;
};

}  // namespace kiv::platform
