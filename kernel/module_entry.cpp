// The library's C entry points of the module protocol.
#include "base/types.h"
#include "kiv/interface.h"

extern "C" KIV_EXPORT const char* KiVBuildIdentity() { return "0.11.0.0-dev.unknown"; }
