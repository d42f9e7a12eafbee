#pragma once
// The interfaces the module offers, as one table: the list the module reports and the answers it
// gives. IKernelControl is the module object's own face; the others are runtime interfaces, which
// the module answers only while a title has built its kernel state. The title state that serves
// them publishes their faces here with a release store and withdraws them with a compare-and-swap,
// so it only ever clears its own registration.
#include <span>
#include <string_view>

#include "base/types.h"
#include "kiv/interface.h"

namespace kiv::kernel {

struct RuntimeInterfaceFaces {
  void* object_table;              // kiv::kernel::IObjectTable 2
  void* thread_registry;           // kiv::kernel::IThreadRegistry 2
  void* module_registry;           // kiv::kernel::IModuleRegistry 1
  void* notification_broadcaster;  // kiv::kernel::INotificationBroadcaster 1
  void* overlapped_dispatcher;     // kiv::kernel::IOverlappedDispatcher 1
};

// The offered list, in the order the module reports it.
std::span<const InterfaceInfo> OfferedInterfaces() noexcept;

void PublishServingTitleState(const RuntimeInterfaceFaces* faces) noexcept;
// Clears the registration only when it still is `faces`.
void WithdrawServingTitleState(const RuntimeInterfaceFaces* faces) noexcept;

// The face of a runtime interface by exact name and version, or null.
void* QueryRuntimeInterface(std::string_view name, u32 version) noexcept;

}  // namespace kiv::kernel
