// The module links FFmpeg statically and shows none of it: a second FFmpeg in the host process
// (another module's) can neither interpose on ours nor be interposed on.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

TEST(FFmpegSymbols, NoneIsExportedByTheModule) {
  const std::string command = std::string("nm -D --defined-only ") + KIV_KERNEL_LIBRARY;
  FILE* nm = popen(command.c_str(), "r");
  ASSERT_NE(nm, nullptr);
  char line[4096];
  size_t symbols = 0;
  while (std::fgets(line, sizeof(line), nm)) {
    ++symbols;
    std::string text(line);
    const std::string name = text.substr(text.find_last_of(' ') + 1);
    EXPECT_NE(name.rfind("av", 0), 0u) << name;
    EXPECT_NE(name.rfind("ff_", 0), 0u) << name;
    EXPECT_NE(name.rfind("XMAFrames", 0), 0u) << name;
  }
  EXPECT_EQ(pclose(nm), 0);
  EXPECT_GT(symbols, 0u);
}

}  // namespace
