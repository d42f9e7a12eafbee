#pragma once
// The address space's host-page reconcile lock (lock rank 255): taken before any heap mutex when
// heap pages and host pages differ in size, by every physical-view release, decommit and protect,
// and by the access-violation and write-watch paths. While it is held only the heaps' own plain
// mutexes are taken, never another ranked lock.
//
// The access-violation handler takes it too, so a thread that holds it and then faults in guest
// memory would wait for itself. The lock marks its holder: the handler refuses such a fault and
// leaves a note that names the cause in the crash report.
#include <mutex>

#include "base/platform/ranked_mutex.h"
#include "base/types.h"

namespace kiv::kernel {

inline constexpr platform::LockRank kHostPageReconcileRank = platform::LockRank::kLeaf;

class HostPageReconcileMutex {
 public:
  explicit constexpr HostPageReconcileMutex(platform::LockRank rank) noexcept : mutex_(rank) {}
  HostPageReconcileMutex(const HostPageReconcileMutex&) = delete;
  HostPageReconcileMutex& operator=(const HostPageReconcileMutex&) = delete;

  void lock();
  void unlock() noexcept;
  platform::LockRank rank() const noexcept { return mutex_.rank(); }

  // Whether the calling thread holds a reconcile lock. Safe in a signal handler.
  static bool HeldByCallingThread() noexcept;

 private:
  platform::RankedMutex mutex_;
};

using HostPageReconcileLock = std::unique_lock<HostPageReconcileMutex>;

}  // namespace kiv::kernel
