#include "base/status.h"

#include <fmt/format.h>

namespace kiv::kernel {

Error StatusError(u32 status) { return Error(6, fmt::format("NT status {:08X}", status), status); }

}  // namespace kiv::kernel
