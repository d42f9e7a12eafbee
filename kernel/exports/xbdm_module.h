#pragma once
// The xbdm.xex kernel module, whose exports are forwarded to the "kivxbdm" module.
#include "base/types.h"

namespace kiv::kernel {
class TitleRuntime;
}

namespace kiv::kernel::xbdm {

// Creates the module object "xe:\xbdm.xex" for the title being loaded; its handle, or 0 when the
// object could not be created.
u32 CreateXbdmModule(TitleRuntime& runtime);

}  // namespace kiv::kernel::xbdm
