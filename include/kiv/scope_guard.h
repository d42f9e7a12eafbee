#pragma once
// Runs an undo action when it goes out of scope, unless dismissed. Registrations handed to other
// modules are returned as guards: releasing the guard undoes the registration.
#include <functional>
#include <utility>

namespace kiv {

class ScopeGuard {
 public:
  ScopeGuard() = default;
  explicit ScopeGuard(std::move_only_function<void()> undo) : undo_(std::move(undo)) {}
  ScopeGuard(ScopeGuard&& other) noexcept : undo_(std::exchange(other.undo_, nullptr)) {}
  ScopeGuard& operator=(ScopeGuard&& other) noexcept {
    if (this != &other) {
      Reset();
      undo_ = std::exchange(other.undo_, nullptr);
    }
    return *this;
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard() { Reset(); }

  // Runs the undo action now (once).
  void Reset() {
    if (auto undo = std::exchange(undo_, nullptr)) undo();
  }
  // Forgets the undo action without running it.
  void Dismiss() noexcept { undo_ = nullptr; }
  explicit operator bool() const noexcept { return static_cast<bool>(undo_); }

 private:
  std::move_only_function<void()> undo_;
};

}  // namespace kiv
