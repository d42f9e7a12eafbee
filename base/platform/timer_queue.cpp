/*
 * Keeps timed callbacks in a map ordered by deadline and runs them one after another on a single
 * thread, so a slow callback delays those behind it. Queuing inserts an item and wakes that
 * thread, which sleeps until the earliest deadline, takes the item out, calls it with the lock
 * released, and puts it back if it recurs and is still armed. One mutex guards the map and the
 * items' deadlines and flags. Callers hold only weak references, so a finished one-shot item
 * disappears by itself.
 */
#include "base/platform/timer_queue.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include "base/platform/thread.h"

namespace kiv::platform {

// One process-wide queue, started on first use and stopped at process exit.
class TimerQueue {
 public:
  static TimerQueue& Get() {
    static TimerQueue queue;
    return queue;
  }

  std::weak_ptr<TimerQueueWaitItem> Add(std::shared_ptr<TimerQueueWaitItem> item) {
    std::lock_guard lock(lock_);
    if (!thread_.joinable()) {
      thread_ = std::thread([this] { Run(); });
    }
    Insert(item);
    // The new item may be due before the one the thread is sleeping for, so the thread has to look
    // at the front again.
    wake_.notify_all();
    return item;
  }

  // The caller must hold a reference to the item, because Remove may drop the queue's own and the
  // item is still used afterwards.
  void Disarm(TimerQueueWaitItem& item) {
    std::unique_lock lock(lock_);
    item.armed_ = false;
    Remove(item);
    if (std::this_thread::get_id() == thread_id_) return;  // from a callback: never wait for ourselves
    // The callback runs without the lock, so it can finish while this waits. A caller holding a
    // lock that the callback needs would deadlock here.
    changed_.wait(lock, [&] { return !item.running_; });
  }

  std::chrono::steady_clock::time_point DeadlineOf(const TimerQueueWaitItem& item) {
    std::lock_guard lock(lock_);
    return item.due_;
  }

  ~TimerQueue() {
    {
      std::lock_guard lock(lock_);
      stopping_ = true;
      wake_.notify_all();
    }
    // Waits for a callback in progress; items still queued are dropped without running.
    if (thread_.joinable()) thread_.join();
  }

 private:
  using Clock = std::chrono::steady_clock;

  void Insert(const std::shared_ptr<TimerQueueWaitItem>& item) {
    items_.emplace(item->due_, item);
    item->queued_ = true;
  }

  // Finds the item by its deadline, so due_ must not change while the item is queued. Items
  // sharing a deadline are told apart by address.
  void Remove(TimerQueueWaitItem& item) {
    if (!item.queued_) return;
    auto [first, last] = items_.equal_range(item.due_);
    for (auto it = first; it != last; ++it) {
      if (it->second.get() == &item) {
        items_.erase(it);
        break;
      }
    }
    item.queued_ = false;
  }

  void Run() {
    RegisterCurrentThread();
    SetCurrentThreadName("Timer Queue");
    std::unique_lock lock(lock_);
    thread_id_ = std::this_thread::get_id();
    while (!stopping_) {
      if (items_.empty()) {
        wake_.wait(lock);
        continue;
      }
      auto first = items_.begin();
      const Clock::time_point due = first->first;  // a copy: the entry may go while we sleep
      if (Clock::now() < due) {
        wake_.wait_until(lock, due);
        // Starts over after any wake-up, since the front item may have changed or the queue may be
        // stopping.
        continue;
      }
      std::shared_ptr<TimerQueueWaitItem> item = std::move(first->second);
      items_.erase(first);
      item->queued_ = false;
      item->running_ = true;
      lock.unlock();
      item->callback_(item->userdata_);
      lock.lock();
      item->running_ = false;
      // Disarm during the callback clears armed_, which prevents requeuing. Missed periods are
      // caught up: with due 100 ms, period 10 ms and a return at 125 ms, the runs for 110 and 120
      // follow at once.
      if (item->armed_ && item->period_.count() > 0) {
        item->due_ += item->period_;
        Insert(item);
      }
      changed_.notify_all();
      if (!item->queued_) {
        // This may be the item's last owner: what its callback holds is released without the lock,
        // since its destructors may use the queue.
        lock.unlock();
        item.reset();
        lock.lock();
      }
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable changed_;
  std::multimap<Clock::time_point, std::shared_ptr<TimerQueueWaitItem>> items_;
  std::thread thread_;
  std::thread::id thread_id_;
  bool stopping_ = false;
};

TimerQueueWaitItem::TimerQueueWaitItem(Callback callback, void* userdata, std::chrono::steady_clock::time_point due,
                                       std::chrono::milliseconds period)
    : callback_(std::move(callback)), userdata_(userdata), due_(due), period_(period) {}

void TimerQueueWaitItem::Disarm() { TimerQueue::Get().Disarm(*this); }

std::chrono::steady_clock::time_point TimerQueueWaitItem::GetDeadline() const {
  return TimerQueue::Get().DeadlineOf(*this);
}

std::weak_ptr<TimerQueueWaitItem> QueueTimerOnce(TimerCallback callback, void* userdata,
                                                 std::chrono::steady_clock::time_point due) {
  return TimerQueue::Get().Add(
      std::make_shared<TimerQueueWaitItem>(std::move(callback), userdata, due, std::chrono::milliseconds(0)));
}

std::weak_ptr<TimerQueueWaitItem> QueueTimerRecurring(TimerCallback callback, void* userdata,
                                                      std::chrono::steady_clock::time_point due,
                                                      std::chrono::milliseconds period) {
  // A period of 0 would mark the item as one-shot.
  period = std::max(period, std::chrono::milliseconds(1));
  return TimerQueue::Get().Add(std::make_shared<TimerQueueWaitItem>(std::move(callback), userdata, due, period));
}

std::unique_ptr<HighResolutionTimer> HighResolutionTimer::CreateRepeating(std::chrono::milliseconds period,
                                                                          std::function<void()> callback) {
  auto item = QueueTimerRecurring([callback = std::move(callback)](void*) { callback(); }, nullptr,
                                  std::chrono::steady_clock::now() + period, period);
  return std::unique_ptr<HighResolutionTimer>(new HighResolutionTimer(std::move(item)));
}

HighResolutionTimer::~HighResolutionTimer() {
  // The locked reference keeps the item alive through Disarm; if the item is already gone, there
  // is nothing to stop.
  if (auto item = item_.lock()) item->Disarm();
}

}  // namespace kiv::platform
