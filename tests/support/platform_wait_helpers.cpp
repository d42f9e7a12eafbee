#include "support/platform_wait_helpers.h"

namespace kiv::testing_support {

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool WaiterGroup::AllWaiting(int count) {
  const bool ok = WaitUntil([&] { return started.load() == count; });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return ok;
}

void WaiterGroup::Join() {
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
}

std::unique_ptr<WaiterGroup> StartWaiters(platform::WaitHandle& handle, int count, u32 milliseconds) {
  auto group = std::make_unique<WaiterGroup>();
  for (int i = 0; i < count; ++i) {
    group->threads.emplace_back([&handle, milliseconds, g = group.get()] {
      ++g->started;
      if (platform::Wait(&handle, false, milliseconds) == platform::WaitResult::kSuccess) ++g->woken;
    });
  }
  return group;
}

}  // namespace kiv::testing_support
