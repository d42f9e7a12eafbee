/*
 * Swaps itself in as the platform's counter registry for its own lifetime and puts the previous
 * one back when destroyed. Nested instances must therefore be destroyed in reverse order of
 * construction.
 */
#pragma once
// A counter registry for tests: installs itself, records every registration and refuses the names
// it is told to.
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/platform/counters.h"

namespace kiv::host {

class RecordingCounters final : public platform::ICounterRegistry {
 public:
  RecordingCounters() : previous_(platform::SetCounterRegistry(this)) {}
  ~RecordingCounters() override { platform::SetCounterRegistry(previous_); }
  // A copy would restore the previous registry a second time.
  RecordingCounters(const RecordingCounters&) = delete;
  RecordingCounters& operator=(const RecordingCounters&) = delete;

  std::expected<platform::CounterID, Error> Register(std::string_view name, platform::CounterType type) override {
    // Recorded before the refusal check, so refused names are listed too and use up an ID: if the
    // first name is refused, the second gets 2.
    registered_.emplace_back(std::string(name), type);
    if (refused_.contains(std::string(name))) return std::unexpected(Error(2, "counter " + std::string(name) + " refused"));
    return static_cast<platform::CounterID>(registered_.size());
  }

  void Refuse(std::string name) { refused_.insert(std::move(name)); }
  const std::vector<std::pair<std::string, platform::CounterType>>& Registered() const { return registered_; }

 private:
  platform::ICounterRegistry* previous_;
  std::set<std::string> refused_;
  std::vector<std::pair<std::string, platform::CounterType>> registered_;
};

}  // namespace kiv::host
