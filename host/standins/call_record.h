#pragma once
// The calls a stand-in received, in order, for tests that check what the system asked of a host
// module. Any thread may record.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kiv::host {

class CallRecord {
 public:
  void Add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace kiv::host
