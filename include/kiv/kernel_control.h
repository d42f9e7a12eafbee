#pragma once
// The kernel module's control face: the host hands over its controls object through it after Attach.
#include <cstdint>
#include <string_view>

#include "kiv/interface.h"

namespace kiv::kernel {

class IKernelControl : public IInterface, public NonCopyable {
 public:
  static constexpr std::string_view kInterfaceName = "kiv::kernel::IKernelControl";
  static constexpr std::uint32_t kInterfaceVersion = 2;

  virtual void SetControls(IInterfaceProvider* controls) = 0;
};

}  // namespace kiv::kernel
