#include "kernel/runtime_interfaces.h"

#include <atomic>

namespace kiv::kernel {
namespace {
std::atomic<const RuntimeInterfaceFaces*> g_serving{nullptr};
}

void PublishServingTitleState(const RuntimeInterfaceFaces* faces) noexcept {
  g_serving.store(faces, std::memory_order_release);
}

void WithdrawServingTitleState(const RuntimeInterfaceFaces* faces) noexcept {
  g_serving.compare_exchange_strong(faces, nullptr, std::memory_order_acq_rel);
}

void* QueryRuntimeInterface(std::string_view name, u32 version) noexcept {
  const RuntimeInterfaceFaces* faces = g_serving.load(std::memory_order_acquire);
  if (!faces) return nullptr;
  if (version == 1) {
    if (name == "kiv::kernel::IOverlappedDispatcher") return faces->overlapped_dispatcher;
    if (name == "kiv::kernel::IModuleRegistry") return faces->module_registry;
    if (name == "kiv::kernel::INotificationBroadcaster") return faces->notification_broadcaster;
  } else if (version == 2) {
    if (name == "kiv::kernel::IThreadRegistry") return faces->thread_registry;
    if (name == "kiv::kernel::IObjectTable") return faces->object_table;
  }
  return nullptr;
}

}  // namespace kiv::kernel
