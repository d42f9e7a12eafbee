#pragma once
// Installation of the kernel hook table into the PPC code library, counted by reference: the table
// is installed by the first acquire and removed by the last release.
namespace kiv::kernel {

void AcquireKernelHooks();
void ReleaseKernelHooks();

}  // namespace kiv::kernel
