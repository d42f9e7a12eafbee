#pragma once
// The forwarding slots of the xam.xex and xbdm.xex exports and the binders that fill them.
#include <expected>
#include <span>

#include "kiv/error.h"
#include "kiv/export_body.h"

namespace kiv::kernel {

std::expected<void, Error> BindXamExports(std::span<const ExportBody> bodies);
std::expected<void, Error> BindXbdmExports(std::span<const ExportBody> bodies);
void UnbindXamExports();
void UnbindXbdmExports();

}  // namespace kiv::kernel
