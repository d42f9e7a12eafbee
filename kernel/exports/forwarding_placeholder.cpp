// Placeholder binders until the forwarding slots exist.
#include "kernel/exports/forwarding.h"

namespace kiv::kernel {

std::expected<void, Error> BindXamExports(std::span<const ExportBody>) { return {}; }
std::expected<void, Error> BindXbdmExports(std::span<const ExportBody>) { return {}; }
void UnbindXamExports() {}
void UnbindXbdmExports() {}

}  // namespace kiv::kernel
