/*
 * Formats into a stack array first and formats again only when the text did not fit; each pass
 * consumes its argument list, so each takes its own copy.
 */
#include "base/string/string_buffer.h"

#include <cstdio>

namespace kiv::string {

void StringBuffer::AppendVarargs(const char* format, va_list arguments) {
  char stack[512];
  va_list first;
  va_copy(first, arguments);
  const int length = std::vsnprintf(stack, sizeof(stack), format, first);
  va_end(first);
  // A negative length is a formatting error; the buffer then stays as it was.
  if (length <= 0) return;
  if (static_cast<size_t>(length) < sizeof(stack)) {
    buffer_.append(stack, static_cast<size_t>(length));
    return;
  }
  // Too long for the stack: format again, straight into the buffer.
  const size_t at = buffer_.size();
  // The extra byte takes the terminator that vsnprintf writes; the last resize trims it.
  buffer_.resize(at + static_cast<size_t>(length) + 1);
  va_list second;
  va_copy(second, arguments);
  std::vsnprintf(buffer_.data() + at, static_cast<size_t>(length) + 1, format, second);
  va_end(second);
  buffer_.resize(at + static_cast<size_t>(length));
}

void StringBuffer::AppendFormat(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  AppendVarargs(format, arguments);
  va_end(arguments);
}

}  // namespace kiv::string
