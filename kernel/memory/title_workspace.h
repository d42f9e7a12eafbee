#pragma once
// The title workspace as the kernel objects see it: guest blocks for object bodies.
#include <expected>

#include "base/types.h"
#include "kiv/error.h"

namespace kiv::kernel {

class ITitleWorkspace {
 public:
  virtual ~ITitleWorkspace() = default;
  // A block of at least `size` bytes (the first `size` zeroed when asked), or StatusError(0xC0000017).
  virtual std::expected<u32, Error> Allocate(u32 size, bool zero) = 0;
  // Releases the block at a guest address handed out by Allocate; anything else is logged and ignored.
  virtual void Free(u32 address) = 0;
};

}  // namespace kiv::kernel
