/*
 * Sends each registration to the installed registry, or to a built-in one that only hands out ids.
 */
#include "base/platform/counters.h"

#include <atomic>

namespace kiv::platform {
namespace {

class DefaultRegistry final : public ICounterRegistry {
 public:
  // The name is ignored, so registering it twice gives two different ids, counted from 1.
  std::expected<CounterID, Error> Register(std::string_view, CounterType) override {
    return next_.fetch_add(1, std::memory_order_relaxed);
  }

 private:
  std::atomic<CounterID> next_{1};
};

DefaultRegistry g_default;
std::atomic<ICounterRegistry*> g_registry{nullptr};

}  // namespace

std::expected<CounterID, Error> RegisterCounter(std::string_view name, CounterType type) {
  ICounterRegistry* registry = g_registry.load(std::memory_order_acquire);
  return (registry ? *registry : static_cast<ICounterRegistry&>(g_default)).Register(name, type);
}

// Ownership stays with the caller, and the exchange does not wait for a Register call already
// running on the old registry.
ICounterRegistry* SetCounterRegistry(ICounterRegistry* registry) noexcept {
  return g_registry.exchange(registry, std::memory_order_acq_rel);
}

}  // namespace kiv::platform
