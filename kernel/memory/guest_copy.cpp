#include "kernel/memory/guest_copy.h"

// Read by kiv_guest_copy: whether its 256-bit loop may run. Set before main (a copy made earlier
// takes the 128-bit loop, which is equally correct).
extern "C" {
constinit kiv::u8 kiv_guest_copy_avx2 __attribute__((visibility("hidden"))) = 0;
}

namespace {

[[gnu::constructor]] void ChooseGuestCopyLoop() {
  __builtin_cpu_init();
  kiv_guest_copy_avx2 = __builtin_cpu_supports("avx2") ? 1 : 0;
}

}  // namespace
