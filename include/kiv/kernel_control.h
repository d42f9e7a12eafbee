#pragma once
// The kernel module's control face: the host hands over its controls object through it after Attach.
#include "kiv/interface.h"

namespace kiv::kernel {

// "kiv::kernel::IKernelControl" 2
class IKernelControl : public IInterface, public NonCopyable {
 public:
  virtual void SetControls(IInterfaceProvider* controls) = 0;
};

}  // namespace kiv::kernel
