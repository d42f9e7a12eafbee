/*
 * Builds errors from statuses and message text from errors; code 0 wins over any message or
 * status.
 */
#include "base/status.h"

#include <fmt/format.h>

namespace kiv::kernel {

std::string ErrorText(const Error& error) {
  if (error.code == 0) return "Success";
  return fmt::format("{} (code {})", error.message, int{error.code});
}

Error StatusError(u32 status) { return Error(6, fmt::format("NT status {:08X}", status), status); }

}  // namespace kiv::kernel
