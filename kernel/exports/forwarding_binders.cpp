// Binding the sibling modules' body lists to the forwarding slots: all or nothing, after checking
// that the list names every slot exactly once and nothing else.
#include <fmt/format.h>

#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "kernel/exports/forwarding.h"
#include "kernel/exports/forwarding_slots.h"

namespace kiv::kernel {
namespace {

constexpr u8 kBindingErrorCode = 12;

std::unexpected<Error> Failure(std::string message) {
  return std::unexpected(Error(kBindingErrorCode, std::move(message), 0));
}

// The two slot records name their body field differently. Returning a reference to the atomic lets
// one Bind and one Unbind serve both lists, and `if constexpr` is needed because the branch for
// the other type would not compile.
template <typename Slot>
std::atomic<GuestFunction*>& BodyField(Slot& slot) noexcept {
  if constexpr (std::is_same_v<Slot, XamForwardingSlot>) {
    return slot.body;
  } else {
    return slot.bound_body;
  }
}

// Compares the list with the slots in both directions before writing. With slots A and B, a list
// of A, A fails in the first loop, A alone in the second, and A, B, C in the third. After a
// failure every slot still holds what it held before.
template <typename Slot>
std::expected<void, Error> Bind(Slot* head, std::string_view module, std::span<const ExportBody> bodies) {
  std::unordered_map<std::string_view, GuestFunction*> by_name;
  by_name.reserve(bodies.size());
  for (const ExportBody& record : bodies) {
    // emplace keeps the first entry and reports false for a repeated name, so a duplicate is
    // refused rather than silently dropped.
    if (!by_name.emplace(record.name(), record.body).second) {
      return Failure(fmt::format("{} has two bodies for {}", module, record.name()));
    }
  }

  std::unordered_set<std::string_view> forwarded;
  forwarded.reserve(by_name.size());
  for (const Slot* slot = head; slot; slot = slot->next) {
    if (!by_name.contains(slot->name)) {
      return Failure(fmt::format("{} has no body for the export {}", module, slot->name));
    }
    forwarded.insert(slot->name);
  }

  for (const ExportBody& record : bodies) {
    if (!forwarded.contains(record.name())) {
      return Failure(fmt::format("{} has a body for {} and the kernel forwards nothing to it", module, record.name()));
    }
  }

  // Only now, with the whole list checked, is any slot written.
  for (Slot* slot = head; slot; slot = slot->next) {
    // The lookup cannot miss, since the second loop found every slot's name in the map. Each store
    // is atomic by itself but the list is not: a concurrent caller may find some slots bound and
    // others not yet.
    BodyField(*slot).store(by_name.find(slot->name)->second, std::memory_order_relaxed);
  }
  return {};
}

template <typename Slot>
void Unbind(Slot* head) noexcept {
  for (Slot* slot = head; slot; slot = slot->next) {
    // Null sends an xam thunk to the missing-body report and an xbdm slot back to its default
    // stub, whose own field is not touched.
    BodyField(*slot).store(nullptr, std::memory_order_relaxed);
  }
}

}  // namespace

std::expected<void, Error> BindXamExports(std::span<const ExportBody> bodies) {
  return Bind(XamForwardingListHead(), "kivxam", bodies);
}

std::expected<void, Error> BindXbdmExports(std::span<const ExportBody> bodies) {
  return Bind(XbdmForwardingListHead(), "kivxbdm", bodies);
}

void UnbindXamExports() { Unbind(XamForwardingListHead()); }

void UnbindXbdmExports() { Unbind(XbdmForwardingListHead()); }

}  // namespace kiv::kernel
