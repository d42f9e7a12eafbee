/*
 * Passes the module's fixed guest path to the module object factory and returns its result
 * unchanged.
 */
#include "kernel/exports/xbdm_module.h"

#include "kernel/modules/module_object.h"

namespace kiv::kernel::xbdm {

u32 CreateXbdmModule(TitleRuntime& runtime) { return ModuleObject::CreateKernelModule(runtime, "xe:\\xbdm.xex"); }

}  // namespace kiv::kernel::xbdm
