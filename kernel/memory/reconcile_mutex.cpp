#include "kernel/memory/reconcile_mutex.h"

#include <atomic>

namespace kiv::kernel {
namespace {

// Read by the fault handler: initial-exec TLS needs no allocation on first use.
thread_local constinit u32 t_reconcile_locks_held __attribute__((tls_model("initial-exec"))) = 0;

}  // namespace

void HostPageReconcileMutex::lock() {
  mutex_.lock();
  ++t_reconcile_locks_held;
  std::atomic_signal_fence(std::memory_order_seq_cst);  // marked before any guest access that follows
}

void HostPageReconcileMutex::unlock() noexcept {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  --t_reconcile_locks_held;
  mutex_.unlock();
}

bool HostPageReconcileMutex::HeldByCallingThread() noexcept { return t_reconcile_locks_held != 0; }

}  // namespace kiv::kernel
