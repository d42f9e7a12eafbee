#include "kernel/memory/guest_fault_recovery.h"

#include "base/types.h"

namespace {

struct RecoveryRow {
  kiv::s32 begin;
  kiv::s32 end;
  kiv::s32 exit;
};

}  // namespace

// The linker gathers the rows of every routine of this image between these two symbols. Weak, so
// that an image without rows links and finds nothing.
extern "C" {
extern const RecoveryRow __start_kiv_guest_fault_recovery[] __attribute__((weak, visibility("hidden")));
extern const RecoveryRow __stop_kiv_guest_fault_recovery[] __attribute__((weak, visibility("hidden")));
}

namespace kiv::kernel {
namespace {

uintptr_t Resolve(const s32& field) noexcept { return reinterpret_cast<uintptr_t>(&field) + field; }

}  // namespace

// A handful of rows, looked up only on a fault: a plain scan.
uintptr_t FindGuestFaultRecoveryExit(uintptr_t instruction) noexcept {
  for (const RecoveryRow* row = __start_kiv_guest_fault_recovery; row < __stop_kiv_guest_fault_recovery; ++row) {
    if (instruction >= Resolve(row->begin) && instruction < Resolve(row->end)) return Resolve(row->exit);
  }
  return 0;
}

}  // namespace kiv::kernel
