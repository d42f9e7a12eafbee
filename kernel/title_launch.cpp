// Launching a loaded title and telling the host how it ended.
#include "base/log.h"
#include "kernel/log_categories.h"
#include "kernel/title_runtime.h"

namespace kiv::kernel {

std::expected<void, Error> TitleState::Launch() {
  if (!IsLoaded() || IsRunning()) return std::unexpected(Error{6, "the title is not loaded or is running", 0});
  Unload();
  return std::unexpected(Error{6, "the title's main thread could not be created", 0});
}

void TitleState::DestroyTitleContext() noexcept {}

ScopeGuard TitleState::SetTitleExitCallback(std::move_only_function<void(TitleExitReason)> callback) {
  u64 generation;
  {
    std::lock_guard lock(exit_mutex_);
    exit_callback_ = std::move(callback);
    generation = ++exit_generation_;
  }
  return ScopeGuard([this, generation] {
    std::lock_guard lock(exit_mutex_);
    if (exit_generation_ == generation) exit_callback_ = nullptr;
  });
}

void TitleState::LatchTitleExit(TitleExitReason reason) {
  std::lock_guard lock(exit_mutex_);
  if (exited_) return;
  exited_ = true;
  if (exit_callback_) exit_callback_(reason);
}

void TitleState::WriteDebugOutput(std::string_view text) {
  if (g_title_log.IsEnabled(log::kProgress)) log::Write(g_title_log, log::kProgress, "{}", text);
}

}  // namespace kiv::kernel
