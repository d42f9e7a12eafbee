#pragma once
// The kernel object of a guest module.
#include <string_view>

#include "base/types.h"

namespace kiv::kernel {

class TitleRuntime;

class ModuleObject {
 public:
  virtual ~ModuleObject() = default;

  // Creates a kernel-module object (a module this library implements) in the runtime's object
  // table with the given path and the name after its last backslash; returns its handle, or 0 when
  // no object could be created.
  static u32 CreateKernelModule(TitleRuntime& runtime, std::string_view path);
};

}  // namespace kiv::kernel
