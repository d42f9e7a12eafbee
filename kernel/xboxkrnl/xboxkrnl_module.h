#pragma once
// The xboxkrnl.exe kernel module and its kernel variables: the data exports whose guest addresses
// are patched into the import tables of the title's modules.
#include "base/types.h"

namespace kiv::kernel {
class TitleRuntime;
}

namespace kiv::kernel::xboxkrnl {

// Variables the executable's application writes through.
inline constexpr u16 kXexExecutableModuleHandle = 403;
inline constexpr u16 kExLoadedCommandLine = 430;
inline constexpr u16 kExLoadedImageName = 431;
inline constexpr u16 kKeTimeStampBundle = 173;

inline constexpr u32 kLoadedImageNameSize = 256;
// The guest uptime in milliseconds, kept current every millisecond.
inline constexpr u32 kTimeStampBundleUptimeOffset = 0x10;

// Creates the module object "xe:\xboxkrnl.exe" while the title loads: allocates and fills the
// variables the runtime supplies, binds the object-type variables to the title's kernel block (when
// it has one) and starts the time-stamp timer. The module's handle, or 0 when no object was created.
u32 CreateXboxkrnlModule(TitleRuntime& runtime);

}  // namespace kiv::kernel::xboxkrnl
