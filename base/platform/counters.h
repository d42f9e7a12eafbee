#pragma once
// Performance counters. Modules register named counters with the process's counter registry, which
// the host may replace; without one every registration is accepted.
#include <expected>
#include <string_view>

#include "base/types.h"
#include "kiv/error.h"

namespace kiv::platform {

enum class CounterType : u8 {
  kCumulative = 0,  // counts events
  kGauge = 1,       // a level that rises and falls
};

using CounterID = u32;

class ICounterRegistry {
 public:
  virtual ~ICounterRegistry() = default;
  virtual std::expected<CounterID, Error> Register(std::string_view name, CounterType type) = 0;
};

std::expected<CounterID, Error> RegisterCounter(std::string_view name, CounterType type);

// Installs a registry (null restores the default) and returns the previous one.
ICounterRegistry* SetCounterRegistry(ICounterRegistry* registry) noexcept;

}  // namespace kiv::platform
