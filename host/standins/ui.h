#pragma once
// Stand-in for the UI module: a display mode, and a UI control whose event pump returns at once
// (there is no window). Starting can be made to fail.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>

#include "host/standins/call_record.h"
#include "kiv/siblings.h"

namespace kiv::host {

class StandinUI final : public ui::IUISystem, public ui::IUIControl {
 public:
  // IUISystem
  ui::DisplayMode GetDisplayMode() const override;
  // IUIControl
  std::expected<void, Error> Start(const ui::DisplayRecord& display, IAchievementRegistry& achievements) override;
  void Stop() override;
  bool PumpEvents(std::uint32_t ms) override;

  void SetDisplayMode(const ui::DisplayMode& mode);
  void FailStart(std::optional<Error> error);
  // Runs inside every Start, after it has taken the title (for tests that look at a title while
  // its UI starts).
  void OnStart(std::function<void()> hook);
  bool IsStarted() const;
  ui::DisplayRecord Display() const;
  // The achievement face of the running title; null while stopped.
  IAchievementRegistry* Achievements() const;
  std::uint64_t PumpCount() const { return pumps_.load(std::memory_order_relaxed); }
  CallRecord& Record() { return record_; }

 private:
  mutable std::mutex mutex_;
  ui::DisplayMode mode_;
  std::optional<Error> start_failure_;
  std::function<void()> on_start_;
  bool started_ = false;
  ui::DisplayRecord display_;
  IAchievementRegistry* achievements_ = nullptr;
  std::atomic<std::uint64_t> pumps_{0};
  CallRecord record_;
};

// Stand-in for the input module: the system only hands it to the XAM module.
class StandinInput final : public hid::IInputSystem {};

}  // namespace kiv::host
