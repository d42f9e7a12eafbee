#pragma once
// The address space's host-page reconcile lock (lock rank 255): taken before any heap mutex when
// heap pages and host pages differ in size, by every physical-view release, decommit and protect,
// and by the access-violation and write-watch paths.
#include <mutex>

namespace kiv::kernel {

using HostPageReconcileMutex = std::mutex;
using HostPageReconcileLock = std::unique_lock<HostPageReconcileMutex>;

}  // namespace kiv::kernel
