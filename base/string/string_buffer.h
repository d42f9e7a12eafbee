#pragma once
// A growing text buffer for messages built in pieces, printf-style formatting included.
#include <cstdarg>
#include <string>
#include <string_view>

namespace kiv::string {

class StringBuffer {
 public:
  void Append(std::string_view text) { buffer_.append(text); }
  // Formats printf-style from an argument list, which the caller keeps (it is copied before use).
  void AppendVarargs(const char* format, va_list arguments);
  [[gnu::format(printf, 2, 3)]] void AppendFormat(const char* format, ...);

  std::string_view to_string_view() const noexcept { return buffer_; }
  size_t size() const noexcept { return buffer_.size(); }
  void Reset() noexcept { buffer_.clear(); }

 private:
  std::string buffer_;
};

}  // namespace kiv::string
