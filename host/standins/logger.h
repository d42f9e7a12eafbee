#pragma once
// The host's logger: modules register their categories, the host chooses the lowest level written
// for each (everything by default) and messages go to the platform log sink.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "kiv/logger.h"

namespace kiv::host {

class Logger : public ILogger {
 public:
  std::expected<void, Error> RegisterCategories(std::span<log::LogCategory* const> categories) override;
  void UnregisterCategories(std::span<log::LogCategory* const> categories) override;

  // Writes only levels at or above `minimum` of the named category, now and when it registers.
  void SetMinimumLevel(std::string_view category, u8 minimum);
  bool IsRegistered(std::string_view category) const;
  std::vector<std::string> Registered() const;

 protected:
  virtual std::expected<void, Error> Admit(std::span<log::LogCategory* const> categories);

 private:
  static u32 MaskFrom(u8 minimum) { return minimum >= 16 ? 0 : (0xFFFFu << minimum) & 0xFFFFu; }

  mutable std::mutex mutex_;
  std::map<std::string, log::LogCategory*, std::less<>> registered_;
  std::map<std::string, u8, std::less<>> minimum_levels_;
};

// A logger for tests: records registrations and can refuse them.
class RecordingLogger final : public Logger {
 public:
  void RefuseRegistration(bool refuse) { refuse_ = refuse; }
  void UnregisterCategories(std::span<log::LogCategory* const> categories) override;
  const std::vector<std::string>& Calls() const { return calls_; }

 protected:
  std::expected<void, Error> Admit(std::span<log::LogCategory* const> categories) override;

 private:
  bool refuse_ = false;
  std::vector<std::string> calls_;
};

}  // namespace kiv::host
