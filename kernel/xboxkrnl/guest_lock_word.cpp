/*
 * Owns the one mutex behind misaligned guest words, built at first use.
 */
#include "kernel/xboxkrnl/guest_lock_word.h"

namespace kiv::kernel::xboxkrnl::detail {

std::mutex& MisalignedGuestWordLock() noexcept {
  static std::mutex lock;
  return lock;
}

}  // namespace kiv::kernel::xboxkrnl::detail
