#pragma once
// Closing a handle in teardown: failures are logged, nothing propagates.
#include "base/log.h"
#include "base/types.h"

namespace kiv::kernel {

class IObjectTable;

// Closes the handle. A refusal warns "Handle {:08X} did not close, {}" on "system"; an exception is
// logged on `category` as a failed teardown step.
void CloseHandleNoThrow(const log::LogCategory& category, IObjectTable& table, u32 handle) noexcept;

}  // namespace kiv::kernel
