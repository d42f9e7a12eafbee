#pragma once
// The platform object a dispatcher object waits on, which a re-sync or a mutant adoption may
// replace while other threads use it: the current one is read through an atomic pointer, and a
// replaced one is retired, not destroyed, so no thread ever waits on or signals a freed object.
// Retired objects live until the slot is destroyed. Replacements are serialised by the caller.
#include <atomic>
#include <memory>
#include <vector>

namespace kiv::kernel {

template <typename T>
class PlatformObjectSlot {
 public:
  explicit PlatformObjectSlot(std::unique_ptr<T> object) noexcept
      : current_(object.get()), owned_(std::move(object)) {}
  ~PlatformObjectSlot() {
    // The retired objects first, then the current one.
    retired_.clear();
    owned_.reset();
  }
  PlatformObjectSlot(const PlatformObjectSlot&) = delete;
  PlatformObjectSlot& operator=(const PlatformObjectSlot&) = delete;

  T* get() const noexcept { return current_.load(std::memory_order_acquire); }

  // Makes `fresh` current and retires the one it replaces.
  void Replace(std::unique_ptr<T> fresh) {
    if (owned_) retired_.push_back(std::move(owned_));
    owned_ = std::move(fresh);
    current_.store(owned_.get(), std::memory_order_release);
  }
  // The owned current object, moved out for Replace of another slot; this slot then has none.
  std::unique_ptr<T> Release() noexcept {
    current_.store(nullptr, std::memory_order_release);
    return std::move(owned_);
  }

 private:
  std::atomic<T*> current_;
  std::unique_ptr<T> owned_;
  std::vector<std::unique_ptr<T>> retired_;
};

}  // namespace kiv::kernel
