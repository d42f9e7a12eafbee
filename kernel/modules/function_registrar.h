#pragma once
// What a translated library's registration entry receives: the face through which it binds its
// host functions to guest code addresses.
#include "base/types.h"
#include "ppc/context.h"

namespace kiv::kernel {

class IFunctionRegistrar {
 public:
  virtual ~IFunctionRegistrar() = default;
  // Binds the host function to the guest address; false when no registered module range holds it.
  virtual bool SetFunction(u32 guest_address, ppc::PPCFunc* function) = 0;
};

}  // namespace kiv::kernel
