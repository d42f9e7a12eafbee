#pragma once
// The host's logger: "kiv::ILogger" 2. Modules register their categories while attached; the host
// decides which levels of each are written.
#include <expected>
#include <span>

#include "kiv/error.h"
#include "kiv/interface.h"

namespace kiv::log {
struct LogCategory;
}

namespace kiv {

class ILogger : public IInterface {
 public:
  virtual std::expected<void, Error> RegisterCategories(std::span<log::LogCategory* const> categories) = 0;
  virtual void UnregisterCategories(std::span<log::LogCategory* const> categories) = 0;
};

}  // namespace kiv
