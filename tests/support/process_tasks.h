#pragma once
// The threads of the test process as /proc/self/task lists them. A joined thread can stay listed for a
// moment after its join returns (the kernel wakes the joiner as the thread leaves user space, before it
// reaps the task), most visibly on a loaded machine, so a count compared after joins is read once it
// has settled. Header-only: the module-library test areas link no support archive.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <thread>

namespace kiv::test {

inline std::size_t TaskCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// The count the process settles at after joins: the lowest count seen until it has held for `quiet`
// (a listed thread that has ended only ever makes the count higher), read for at most `limit`.
inline std::size_t QuietTaskCount(std::chrono::milliseconds quiet = std::chrono::milliseconds(100),
                                  std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto start = std::chrono::steady_clock::now();
  std::size_t lowest = TaskCount();
  auto since = start;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now - since >= quiet || now - start >= limit) return lowest;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (const std::size_t count = TaskCount(); count < lowest) {
      lowest = count;
      since = std::chrono::steady_clock::now();
    }
  }
}

// The task count once it equals `expected`, or the last count read when `limit` passes first.
inline std::size_t SettledTaskCount(std::size_t expected,
                                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t count = TaskCount();
  while (count != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    count = TaskCount();
  }
  return count;
}

}  // namespace kiv::test
