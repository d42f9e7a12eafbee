// Placeholder until module objects exist: no kernel-module object can be created yet.
#include "kernel/modules/module_object.h"

namespace kiv::kernel {

u32 ModuleObject::CreateKernelModule(TitleRuntime&, std::string_view) { return 0; }

}  // namespace kiv::kernel
