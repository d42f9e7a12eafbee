/*
 * Closes one handle for teardown code: a refusal comes back as a value and is logged, while
 * exceptions are caught here because one leaving this noexcept function would terminate the
 * process.
 */
#include "kernel/objects/close_handle.h"

#include <exception>

#include "kernel/log_categories.h"
#include "kernel/objects/object_table_interface.h"

namespace kiv::kernel {

void CloseHandleNoThrow(const log::LogCategory& category, IObjectTable& table, u32 handle) noexcept {
  try {
    auto closed = table.CloseHandle(handle);
    if (!closed) log::Write(g_system_log, log::kWarning, "Handle {:08X} did not close, {}", handle, closed.error().message);
  } catch (const std::exception& error) {
    log::Write(category, log::kError, "teardown step failed, {}", error.what());
  } catch (...) {
    log::Write(category, log::kError, "teardown step failed, unknown exception");
  }
}

}  // namespace kiv::kernel
