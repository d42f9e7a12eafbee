/*
 * Records UI start and stop calls and holds the state that tests set or inspect, with no window
 * behind it. Start keeps the display record and a borrowed achievement registry until Stop clears
 * the pointer; the display record stays readable afterwards.
 */
#include "host/standins/ui.h"

#include <fmt/format.h>

namespace kiv::host {

ui::DisplayMode StandinUI::GetDisplayMode() const {
  std::lock_guard lock(mutex_);
  return mode_;
}

std::expected<void, Error> StandinUI::Start(const ui::DisplayRecord& display, IAchievementRegistry& achievements) {
  // Recorded even when the start then fails. Title 0x1234 at 1280x720 gives "Start 00001234
  // 1280x720".
  record_.Add(fmt::format("Start {:08X} {}x{}", display.title_id, display.width, display.height));
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    // A failed start returns before any state changes and does not run the hook.
    if (start_failure_) return std::unexpected(*start_failure_);
    started_ = true;
    display_ = display;
    achievements_ = &achievements;
    hook = on_start_;
  }
  // Runs on a copy with the mutex released, so the hook can call IsStarted or Display without
  // deadlocking.
  if (hook) hook();
  return {};
}

void StandinUI::Stop() {
  record_.Add("Stop");
  std::lock_guard lock(mutex_);
  started_ = false;
  achievements_ = nullptr;
}

bool StandinUI::PumpEvents(std::uint32_t) {
  pumps_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

void StandinUI::SetDisplayMode(const ui::DisplayMode& mode) {
  std::lock_guard lock(mutex_);
  mode_ = mode;
}

void StandinUI::FailStart(std::optional<Error> error) {
  std::lock_guard lock(mutex_);
  start_failure_ = std::move(error);
}

void StandinUI::OnStart(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  on_start_ = std::move(hook);
}

bool StandinUI::IsStarted() const {
  std::lock_guard lock(mutex_);
  return started_;
}

ui::DisplayRecord StandinUI::Display() const {
  std::lock_guard lock(mutex_);
  return display_;
}

IAchievementRegistry* StandinUI::Achievements() const {
  std::lock_guard lock(mutex_);
  return achievements_;
}

}  // namespace kiv::host
