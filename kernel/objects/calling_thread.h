#pragma once
// What other modules ask of the guest thread that calls them.
#include "base/types.h"

namespace kiv::kernel {

class ICallingThread {
 public:
  virtual ~ICallingThread() = default;
  virtual u32 GetLastError() = 0;
  virtual void SetLastError(u32 error) = 0;
  virtual bool IsMainThread() = 0;
};

}  // namespace kiv::kernel
