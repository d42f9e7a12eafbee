#pragma once
// A log sink that drops every message, so a benchmark times its subject and not the log's output.
// (A null sink would send the messages back to stderr.)
#include <string_view>

#include "base/log.h"

namespace kiv::bench {

class DroppingLogSink final : public log::LogSink {
 public:
  void Write(const log::LogCategory&, u8, std::string_view) override {}
};

// Installs the one dropping sink of the process.
inline void DropLogMessages() {
  static DroppingLogSink sink;
  log::SetSink(&sink);
}

}  // namespace kiv::bench
