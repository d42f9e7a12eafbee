#include "kernel/objects/dispatcher.h"

#include <algorithm>

namespace kiv::kernel {

Dispatcher::~Dispatcher() { Stop(); }

void Dispatcher::Start() {
  std::lock_guard lock(lock_);
  if (running_) return;
  running_ = true;
  stopping_ = false;
  thread_ = std::thread([this] { Run(); });
}

void Dispatcher::Stop() {
  std::vector<std::weak_ptr<platform::TimerQueueWaitItem>> items;
  std::deque<WorkItem> unrun;
  {
    std::lock_guard lock(lock_);
    if (!running_ && !thread_.joinable()) return;
    running_ = false;
    stopping_ = true;
    items.swap(timer_items_);
    unrun.swap(work_);
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    // A work item that stops the dispatcher cannot wait for its own thread; that thread returns
    // once the item does.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  // Disarm outside the lock: a timer callback running now may be posting to this dispatcher.
  for (auto& weak : items) {
    if (auto item = weak.lock()) item->Disarm();
  }
}

bool Dispatcher::IsRunning() const noexcept {
  std::lock_guard lock(lock_);
  return running_;
}

bool Dispatcher::Post(WorkItem work) {
  {
    std::lock_guard lock(lock_);
    if (!running_) return false;
    work_.push_back(std::move(work));
  }
  wake_.notify_one();
  return true;
}

bool Dispatcher::AddTimerItem(std::weak_ptr<platform::TimerQueueWaitItem> item) {
  std::lock_guard lock(lock_);
  if (!running_) return false;
  std::erase_if(timer_items_, [](const auto& weak) { return weak.expired(); });
  timer_items_.push_back(std::move(item));
  return true;
}

void Dispatcher::PostRunDPCs() {
  Post([this] {
    std::lock_guard lock(lock_);
    ++dpc_drains_;
  });
}

void Dispatcher::RunDPCs() {
  std::lock_guard lock(lock_);
  ++dpc_drains_;
}

bool Dispatcher::InsertDPC(u32 dpc, u32 argument1, u32 argument2) {
  std::lock_guard lock(lock_);
  if (std::any_of(dpcs_.begin(), dpcs_.end(), [&](const QueuedDPC& q) { return q.dpc == dpc; })) return false;
  dpcs_.push_back({dpc, argument1, argument2});
  return true;
}

std::vector<Dispatcher::QueuedDPC> Dispatcher::GetQueuedDPCs() const {
  std::lock_guard lock(lock_);
  return dpcs_;
}

u32 Dispatcher::GetDPCDrainCount() const {
  std::lock_guard lock(lock_);
  return dpc_drains_;
}

void Dispatcher::Run() {
  std::unique_lock lock(lock_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !work_.empty(); });
    if (stopping_) return;
    WorkItem work = std::move(work_.front());
    work_.pop_front();
    lock.unlock();
    work();
    work = nullptr;  // what the item held goes before the next one runs
    lock.lock();
  }
}

}  // namespace kiv::kernel
