/*
 * Installs itself as the log sink on construction and puts the previous one back on destruction,
 * so nested instances must end in reverse order. Logging threads and the querying test share one
 * mutex-guarded list.
 */
#pragma once
// A sink that keeps every message, for tests that check exact texts.
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace kiv::log {

struct CapturedMessage {
  std::string category;
  u8 level;
  std::string text;
};

class CaptureSink final : public LogSink {
 public:
  CaptureSink() : previous_(SetSink(this)) {}
  ~CaptureSink() override { SetSink(previous_); }
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  void Write(const LogCategory& category, u8 level, std::string_view message) override {
    std::lock_guard lock(mutex_);
    // Copies the text, because `message` may view a buffer that lives only for the call, as in
    // detail::WriteArgs.
    messages_.push_back({category.name, level, std::string(message)});
  }

  std::vector<CapturedMessage> Messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // How many messages have exactly this text.
  size_t Count(std::string_view text) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& m : messages_) n += m.text == text;
    return n;
  }
  // Takes no lock itself: Count locks the non-recursive mutex.
  bool Contains(std::string_view text) const { return Count(text) != 0; }
  void Clear() {
    std::lock_guard lock(mutex_);
    messages_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedMessage> messages_;
  LogSink* previous_;
};

}  // namespace kiv::log
