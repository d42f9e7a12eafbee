#pragma once
// The platform logger: categories with a level mask, formatting in the {} style, one-time reports
// of unimplemented exports. A disabled level costs one load and a bit test.
#include <atomic>
#include <string_view>

#include <fmt/core.h>

#include "base/types.h"

namespace kiv::log {

// Levels rise with severity: 0 per-call traces, 1-2 progress, 3 notices, 4 warnings, 5 errors, 6 fatal.
enum Level : u8 { kTrace = 0, kProgress = 1, kDetail = 2, kNotice = 3, kWarning = 4, kError = 5, kFatal = 6 };

struct LogCategory {
  const char* name;
  const char* description;
  std::atomic<u32> level_mask{0xFFFF};

  constexpr LogCategory(const char* n, const char* d, u32 mask = 0xFFFF) noexcept
      : name(n), description(d), level_mask(mask) {}

  bool IsEnabled(u8 level) const noexcept {
    return (level_mask.load(std::memory_order_relaxed) >> level) & 1u;
  }
  void SetLevelMask(u32 mask) noexcept { level_mask.store(mask, std::memory_order_relaxed); }
};

// Where formatted messages go. The default sink writes to stderr; the host or a test may replace it.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(const LogCategory& category, u8 level, std::string_view message) = 0;
  virtual void Flush() {}
};

// Installs a sink (null restores stderr) and returns the previous one.
LogSink* SetSink(LogSink* sink) noexcept;
LogSink& StderrSink() noexcept;

void Flush() noexcept;

namespace detail {
void WriteArgs(const LogCategory& category, u8 level, fmt::string_view format, fmt::format_args args) noexcept;
// Reports an unimplemented export once per flag: the first call that sets the flag writes
// "unimplemented export {symbol}" (and the note, when there is one) at warning level.
void WriteStub(const LogCategory& category, std::atomic_flag& once, std::string_view symbol,
               std::string_view note) noexcept;
}  // namespace detail

// Formats and writes when the level is enabled.
template <typename... Args>
inline void Write(const LogCategory& category, u8 level, fmt::format_string<Args...> format, Args&&... args) {
  if (category.IsEnabled(level)) {
    detail::WriteArgs(category, level, format, fmt::make_format_args(args...));
  }
}

// Logs at fatal level, flushes and aborts: the shape of every "check failed: " message.
[[noreturn]] void Fatal(const LogCategory& category, std::string_view message) noexcept;

}  // namespace kiv::log
