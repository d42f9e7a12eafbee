// The engine keeps nothing between calls and depends on no host state: a host that changes the
// global locale changes no guest text, and guest threads format side by side.
#include <gtest/gtest.h>

#include <locale>
#include <thread>

#include "printf_fixture.h"

namespace kiv::test {
namespace {

struct CommaDecimal : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  std::string do_grouping() const override { return "\3"; }
};

TEST(GuestPrintfHostState, TheHostsGlobalLocaleChangesNothing) {
  const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
  GuestPrintf guest;
  const PrintResult result = guest.Sprintf("%.2f %g %d", {Bits(1234.5), Bits(0.25), 1234567});
  std::locale::global(previous);
  EXPECT_EQ(result.text, "1234.50 0.25 1234567");
}

TEST(GuestPrintfHostState, GuestThreadsFormatSideBySide) {
  constexpr int kThreads = 4, kCalls = 300;
  std::vector<std::thread> threads;
  std::vector<int> wrong(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      GuestPrintf guest;
      for (int i = 0; i < kCalls; ++i) {
        guest.ResetData();
        const PrintResult result = guest.Sprintf("%d:%s:%.3f", {static_cast<u64>(t), guest.Str("thread"), Bits(i + 0.5)});
        char expected[64];
        std::snprintf(expected, sizeof(expected), "%d:thread:%.3f", t, i + 0.5);
        wrong[t] += result.text != expected;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
}

}  // namespace
}  // namespace kiv::test
