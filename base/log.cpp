/*
 * Formats log messages and passes them to the installed sink, or to a stderr sink while none is
 * set. Ordinary, stub and fatal messages all go through WriteArgs, which looks the sink up at each
 * write, so a swap takes effect with the next message. The stderr sink escapes control characters
 * and writes one line per message.
 */
#include "base/log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

namespace kiv::log {
namespace {

const char kLevelLetters[] = "TPDNWEF";

// Messages can carry a title's own text (DbgPrint): control characters are written escaped, so
// that no title moves the terminal's cursor or colours, or forges a line of its own.
void AppendEscaped(fmt::memory_buffer& line, std::string_view message) {
  for (char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    // The unsigned value matters: UTF-8 bytes such as 0xC3 pass through, where a signed char would
    // be negative and fall to the escapes. Byte 0x1B comes out as the four characters \x1B.
    if (byte >= 0x20 && byte != 0x7F) {
      line.push_back(c);
    } else if (c == '\n') {
      fmt::format_to(std::back_inserter(line), "\\n");
    } else if (c == '\t') {
      fmt::format_to(std::back_inserter(line), "\\t");
    } else if (c == '\r') {
      fmt::format_to(std::back_inserter(line), "\\r");
    } else {
      fmt::format_to(std::back_inserter(line), "\\x{:02X}", byte);
    }
  }
}

class Stderr final : public LogSink {
 public:
  void Write(const LogCategory& category, u8 level, std::string_view message) override {
    const char letter = level < 7 ? kLevelLetters[level] : '?';
    fmt::memory_buffer line;
    fmt::format_to(std::back_inserter(line), "{} [{}] ", letter, category.name);
    AppendEscaped(line, message);
    line.push_back('\n');
    // The line is already complete, so the lock covers a single fwrite and lines from different
    // threads do not mix.
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stderr);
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
  // The flag is already set here, so a first call made while warnings are masked uses up the
  // report.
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
    // The message is an argument, not the format, so braces in it print as they are.
    detail::WriteArgs(category, kFatal, "{}", fmt::make_format_args(message));
  }
  // Reached even when the fatal level is masked; abort need not flush buffered output.
  Flush();
  std::abort();
}

}  // namespace kiv::log
