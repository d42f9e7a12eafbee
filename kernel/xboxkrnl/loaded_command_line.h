#pragma once
// The text of the kernel variable ExLoadedCommandLine and the size of its guest buffer.
#include <string>
#include <string_view>

#include "base/types.h"

namespace kiv::kernel::xboxkrnl {

// The image's file name (after its last backslash) in double quotes, then a space and the arguments
// when there are any: "\"default.xex\" -fast".
std::string BuildLoadedCommandLine(std::string_view image_path, std::string_view arguments);

// The smallest multiple of 1024 that holds the arguments and 260 bytes more.
constexpr u32 LoadedCommandLineBufferSize(std::string_view arguments) noexcept {
  return static_cast<u32>((arguments.size() + 0x503) & ~size_t{0x3FF});
}

}  // namespace kiv::kernel::xboxkrnl
