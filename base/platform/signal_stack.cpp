#include "base/platform/signal_stack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

namespace kiv::platform {
namespace {

constexpr size_t kMinimumStackBytes = 64 * 1024;

// Owns the stack this thread installed. At thread exit it switches the stack off before unmapping
// it, so a late signal never runs on freed memory.
class OwnedSignalStack {
 public:
  ~OwnedSignalStack() {
    if (!base_) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(base_, bytes_);
  }

  bool Install() noexcept {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // SIGSTKSZ is not a constant on current glibc; the kernel's minimum may exceed 64 KiB on
    // machines with large vector state.
    const long kernel_minimum = sysconf(_SC_SIGSTKSZ);
    size_t stack_bytes = std::max(kMinimumStackBytes, kernel_minimum > 0 ? size_t(kernel_minimum) : 0);
    stack_bytes = (stack_bytes + page - 1) / page * page;
    const size_t bytes = stack_bytes + page;  // one guard page below the stack
    void* base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) return false;
    mprotect(base, page, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(base) + page;
    stack.ss_size = stack_bytes;
    if (sigaltstack(&stack, nullptr) != 0) {
      munmap(base, bytes);
      return false;
    }
    base_ = base;
    bytes_ = bytes;
    return true;
  }

 private:
  void* base_ = nullptr;
  size_t bytes_ = 0;
};

}  // namespace

bool EnsureAlternateSignalStack() noexcept {
  stack_t current{};
  // A stack someone else installed (a sanitizer runtime does so per thread) stays: its owner frees
  // it at thread exit and would free ours instead if we swapped it out.
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return true;
  thread_local OwnedSignalStack owned;
  return owned.Install();
}

}  // namespace kiv::platform
