// The thunk-cache key and its hash, and the loaded command line of the kernel variables.
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

#include "kernel/modules/thunk_key.h"
#include "kernel/xboxkrnl/loaded_command_line.h"

namespace kiv::kernel {
namespace {

// Values from an independent FNV-1a over the key's eight bytes.
static_assert(HashThunkKey({0, 0}) == 0xA8C7F832281A39C5ull);
static_assert(HashThunkKey({0x82000000, 0x1C3}) == 0x631A0B8B3A859CABull);
static_assert(HashThunkKey({0xFFFFFFFF, 0xFFFF}) == 0x8C85558BFC44E4C7ull);

TEST(ThunkKeyTest, CallersAndOrdinalsKeepTheirOwnEntries) {
  std::unordered_set<ThunkKey, ThunkKeyHash> keys;
  for (u32 base : {0u, 0x82000000u, 0x82010000u}) {
    for (u16 ordinal : {u16{1}, u16{0x1C3}, u16{0xFFFF}}) EXPECT_TRUE(keys.insert({base, ordinal}).second);
  }
  EXPECT_FALSE(keys.insert({0x82000000u, 0x1C3}).second);
  EXPECT_EQ(keys.size(), 9u);
}

TEST(LoadedCommandLineTest, TextAndBufferSize) {
  EXPECT_EQ(xboxkrnl::BuildLoadedCommandLine("default.xex", ""), "\"default.xex\"");
  EXPECT_EQ(xboxkrnl::BuildLoadedCommandLine("default.xex", "").size(), 13u);
  EXPECT_EQ(xboxkrnl::BuildLoadedCommandLine("game:\\dir\\title.xex", "-a b"), "\"title.xex\" -a b");
  EXPECT_EQ(xboxkrnl::BuildLoadedCommandLine("game:\\dir\\", ""), "\"\"");
  struct Case {
    size_t length;
    u32 size;
  } cases[] = {{0, 1024}, {763, 1024}, {764, 1024}, {765, 2048}, {1788, 2048}, {1789, 3072}};
  for (const Case& c : cases) {
    EXPECT_EQ(xboxkrnl::LoadedCommandLineBufferSize(std::string(c.length, 'x')), c.size) << c.length;
    // The text with its quotes, the longest executable name that fits and the terminator fit.
    EXPECT_GE(c.size, c.length + 260);
  }
}

}  // namespace
}  // namespace kiv::kernel
