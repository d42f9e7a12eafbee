// The stderr sink writes a title's text (DbgPrint lines) with its control characters escaped, so a
// title can neither drive the terminal nor forge a log line of its own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/log.h"

namespace kiv::log {
namespace {

TEST(StderrSink, EscapesControlCharacters) {
  std::fflush(stderr);
  std::FILE* capture = std::tmpfile();
  ASSERT_NE(capture, nullptr);
  const int saved = dup(2);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(fileno(capture), 2), 0);
  LogCategory category{"title", "test"};
  StderrSink().Write(category, kProgress, "DbgPrint: a\x1B[31mred\nP [kernel] forged\t\r\x7F\xC3\xA9 {}");
  StderrSink().Flush();
  dup2(saved, 2);
  close(saved);

  std::rewind(capture);
  std::string text(256, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), capture));
  std::fclose(capture);
  EXPECT_EQ(text, "P [title] DbgPrint: a\\x1B[31mred\\nP [kernel] forged\\t\\r\\x7F\xC3\xA9 {}\n");
}

}  // namespace
}  // namespace kiv::log
