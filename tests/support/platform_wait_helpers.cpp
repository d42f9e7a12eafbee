/*
 * Starts threads that block on a handle and lets a test confirm that they really sleep before it
 * signals. StartWaiters fills a group, AllWaiting polls its counters and the threads' state in
 * Linux's /proc, and Join collects them.
 */
#include "support/platform_wait_helpers.h"

#include <fstream>
#include <string>
#include <thread>

namespace kiv::test {

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    // The condition is tested before the deadline, so it runs at least once even with a zero
    // limit.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool IsAsleep(u32 system_thread_id) {
  std::ifstream stat("/proc/self/task/" + std::to_string(system_thread_id) + "/stat");
  std::string line;
  // If the file can't be read, the line stays empty and the answer is false.
  std::getline(stat, line);
  const auto close = line.rfind(')');  // the name may hold spaces; the state follows ") "
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

bool WaiterGroup::AllWaiting(int count) {
  return WaitUntil([&] {
    // A thread may also sleep before it reaches its wait, so the count comes first.
    if (started.load() != count) return false;
    for (auto& thread : threads) {
      if (!IsAsleep(thread->system_id())) return false;
    }
    return true;
  });
}

void WaiterGroup::Join() {
  for (auto& thread : threads) {
    if (thread) platform::Wait(thread.get(), false, platform::kInfinite);
  }
  threads.clear();
}

std::unique_ptr<WaiterGroup> StartWaiters(platform::WaitHandle& handle, int count, u32 milliseconds) {
  auto group = std::make_unique<WaiterGroup>();
  for (int i = 0; i < count; ++i) {
    // The handle and the group are captured by address, so both must outlive the threads.
    group->threads.push_back(platform::Thread::Create({}, [&handle, milliseconds, g = group.get()] {
      ++g->started;
      if (platform::Wait(&handle, false, milliseconds) == platform::WaitResult::kSuccess) ++g->woken;
    }));
  }
  return group;
}

}  // namespace kiv::test
