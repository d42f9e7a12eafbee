#pragma once
// Unwinds a guest thread to its entry when it is stopped or exits. Every handler around guest calls
// lets it pass.
#include "base/types.h"

namespace kiv {

struct ThreadStop {
  u32 exit_code = 0;
};

}  // namespace kiv
