#pragma once
// The host's logger. Modules register their categories while attached; the host
// decides which levels of each are written.
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "kiv/error.h"
#include "kiv/interface.h"

namespace kiv::log {
struct LogCategory;
}

namespace kiv {

class ILogger : public IInterface {
 public:
  static constexpr std::string_view kInterfaceName = "kiv::ILogger";
  static constexpr std::uint32_t kInterfaceVersion = 2;

  virtual std::expected<void, Error> RegisterCategories(std::span<log::LogCategory* const> categories) = 0;
  virtual void UnregisterCategories(std::span<log::LogCategory* const> categories) = 0;
};

}  // namespace kiv
