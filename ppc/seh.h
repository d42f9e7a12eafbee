#pragma once
// Structured-exception support of translated code: each host thread keeps a small record of the
// guest exception state it is in (a nesting word and the 16 bytes of the active handler frame).
#include "base/types.h"

namespace kiv::platform {

struct SEHThreadState {
  u32 depth;
  u8 frame[16];
};

// Readies the process for structured exceptions of translated code. Idempotent.
void SEHInitialize() noexcept;
// The calling host thread's record; zero on a new thread.
SEHThreadState* GetSEHThreadState() noexcept;

}  // namespace kiv::platform
