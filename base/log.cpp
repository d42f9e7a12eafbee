#include "base/log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

namespace kiv::log {
namespace {

const char kLevelLetters[] = "TPDNWEF";

class Stderr final : public LogSink {
 public:
  void Write(const LogCategory& category, u8 level, std::string_view message) override {
    std::lock_guard lock(mutex_);
    char letter = level < 7 ? kLevelLetters[level] : '?';
    std::fprintf(stderr, "%c [%s] %.*s\n", letter, category.name, static_cast<int>(message.size()), message.data());
  }
  void Flush() override { std::fflush(stderr); }

 private:
  std::mutex mutex_;
};

std::atomic<LogSink*> g_sink{nullptr};

LogSink& CurrentSink() noexcept {
  LogSink* sink = g_sink.load(std::memory_order_acquire);
  return sink ? *sink : StderrSink();
}

}  // namespace

LogSink& StderrSink() noexcept {
  static Stderr sink;
  return sink;
}

LogSink* SetSink(LogSink* sink) noexcept { return g_sink.exchange(sink, std::memory_order_acq_rel); }

void Flush() noexcept { CurrentSink().Flush(); }

namespace detail {

void WriteArgs(const LogCategory& category, u8 level, fmt::string_view format, fmt::format_args args) noexcept {
  try {
    fmt::memory_buffer buffer;
    fmt::vformat_to(std::back_inserter(buffer), format, args);
    CurrentSink().Write(category, level, std::string_view(buffer.data(), buffer.size()));
  } catch (...) {
    CurrentSink().Write(category, level, "(message could not be formatted)");
  }
}

void WriteStub(const LogCategory& category, std::atomic_flag& once, std::string_view symbol,
               std::string_view note) noexcept {
  // A title may call an unimplemented export every frame: test before the locked read-modify-write.
  if (once.test(std::memory_order_relaxed) || once.test_and_set(std::memory_order_acq_rel)) return;
  if (!category.IsEnabled(kWarning)) return;
  if (note.empty()) {
    Write(category, kWarning, "unimplemented export {}", symbol);
  } else {
    Write(category, kWarning, "unimplemented export {}: {}", symbol, note);
  }
}

}  // namespace detail

void Fatal(const LogCategory& category, std::string_view message) noexcept {
  if (category.IsEnabled(kFatal)) {
    detail::WriteArgs(category, kFatal, "{}", fmt::make_format_args(message));
  }
  Flush();
  std::abort();
}

}  // namespace kiv::log
