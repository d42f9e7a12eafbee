/*
 * Answers interface queries from one constant table whose rows pair a name and version with a
 * pointer to the member of the faces that holds the answer. A single atomic pointer says which
 * title state is serving, and a query reads it once and answers from those faces, so they must
 * outlive any query still running.
 */
#include "kernel/runtime_interfaces.h"

#include <array>
#include <atomic>

#include "kernel/modules/module_registry_interface.h"
#include "kiv/kernel_control.h"

namespace kiv::kernel {
namespace {

struct OfferedInterface {
  InterfaceInfo info;
  void* RuntimeInterfaceFaces::*face;  // null for the module object's own face
};

// The runtime interfaces' classes come with the subsystems that serve them; until then their rows
// name them here.
constexpr OfferedInterface kOffered[] = {
    {InterfaceInfoOf<IKernelControl>(1), nullptr},
    {{"kiv::kernel::IObjectTable", 2, 0}, &RuntimeInterfaceFaces::object_table},
    {{"kiv::kernel::IThreadRegistry", 2, 0}, &RuntimeInterfaceFaces::thread_registry},
    {InterfaceInfoOf<IModuleRegistry>(), &RuntimeInterfaceFaces::module_registry},
    {{"kiv::kernel::INotificationBroadcaster", 1, 0}, &RuntimeInterfaceFaces::notification_broadcaster},
    {{"kiv::kernel::IOverlappedDispatcher", 1, 0}, &RuntimeInterfaceFaces::overlapped_dispatcher},
};

// Copied out at compile time, because callers get one contiguous span of InterfaceInfo without the
// member pointers.
constexpr auto kOfferedList = [] {
  std::array<InterfaceInfo, std::size(kOffered)> list{};
  for (size_t i = 0; i < list.size(); ++i) list[i] = kOffered[i].info;
  return list;
}();

std::atomic<const RuntimeInterfaceFaces*> g_serving{nullptr};

}  // namespace

std::span<const InterfaceInfo> OfferedInterfaces() noexcept { return kOfferedList; }

void PublishServingTitleState(const RuntimeInterfaceFaces* faces) noexcept {
  g_serving.store(faces, std::memory_order_release);
}

void WithdrawServingTitleState(const RuntimeInterfaceFaces* faces) noexcept {
  // A failed exchange writes the current value into `faces`, which is only this function's own
  // parameter.
  g_serving.compare_exchange_strong(faces, nullptr, std::memory_order_acq_rel);
}

void* QueryRuntimeInterface(std::string_view name, u32 version) noexcept {
  // The acquire load pairs with the release store in publishing, so the fields filled in before it
  // are visible here.
  const RuntimeInterfaceFaces* faces = g_serving.load(std::memory_order_acquire);
  if (!faces) return nullptr;
  for (const OfferedInterface& offered : kOffered) {
    // A row with a null face never answers, and versions must be equal: IObjectTable 1 yields null
    // because its row says 2.
    if (offered.face && offered.info.version == version && name == offered.info.name) return faces->*offered.face;
  }
  return nullptr;
}

}  // namespace kiv::kernel
