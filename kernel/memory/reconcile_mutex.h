#pragma once
// The address space's host-page reconcile lock (lock rank 255): taken before any heap mutex when
// heap pages and host pages differ in size, by every physical-view release, decommit and protect,
// and by the access-violation and write-watch paths. While it is held only the heaps' own plain
// mutexes are taken.
#include <mutex>

#include "base/platform/ranked_mutex.h"

namespace kiv::kernel {

using HostPageReconcileMutex = platform::RankedMutex;
using HostPageReconcileLock = std::unique_lock<HostPageReconcileMutex>;
inline constexpr platform::LockRank kHostPageReconcileRank = platform::LockRank::kLeaf;

}  // namespace kiv::kernel
