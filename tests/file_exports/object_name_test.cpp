// The name pipeline: the counted string copied from the guest and trimmed, the DOS device prefix,
// and the characters each check refuses.
#include <gtest/gtest.h>

#include <string>

#include "kernel/xboxkrnl/object_name.h"
#include "support/call_export.h"

namespace kiv::test {
namespace {

using namespace kiv::kernel::xboxkrnl;

TEST(ObjectNameTest, TrimsBlanksFromBothEndsOnly) {
  const struct {
    std::string_view in, out;
  } cases[] = {{"", ""}, {" \t\r\n", ""}, {" a b ", "a b"}, {"\tgame:\\x\r\n", "game:\\x"}, {"\va\v", "\va\v"}};
  for (const auto& c : cases) EXPECT_EQ(TrimObjectName(c.in), c.out) << c.in;
}

TEST(ObjectNameTest, DropsTheDosDevicePrefixOnce) {
  EXPECT_EQ(DropDosDevicePrefix("\\??\\game:\\a"), "game:\\a");
  EXPECT_EQ(DropDosDevicePrefix("\\??\\"), "");
  EXPECT_EQ(DropDosDevicePrefix("\\??\\\\??\\x"), "\\??\\x");
  EXPECT_EQ(DropDosDevicePrefix("\\??"), "\\??");
  EXPECT_EQ(DropDosDevicePrefix("x\\??\\"), "x\\??\\");
}

TEST(ObjectNameTest, EachCheckRefusesItsOwnCharacters) {
  // Every byte against the three checks: object names refuse " * + , < > ? |, new names also ; and =
  // and 127 up (the same range), patterns refuse " + , < > | and allow * only before a full stop.
  for (int b = 0; b < 256; ++b) {
    const std::string name(1, static_cast<char>(b));
    const bool printable = b >= 32 && b <= 126;
    const std::string_view object_refused = "\"*+,<>?|";
    const std::string_view rename_refused = "\"*+,;<=>?|";
    const std::string_view pattern_refused = "\"+,<>|";
    EXPECT_EQ(IsAcceptedObjectName(name), printable && object_refused.find(char(b)) == std::string_view::npos) << b;
    EXPECT_EQ(IsAcceptedRenameName(name), printable && rename_refused.find(char(b)) == std::string_view::npos) << b;
    EXPECT_EQ(IsAcceptedSearchPattern(name), printable && pattern_refused.find(char(b)) == std::string_view::npos) << b;
  }
  EXPECT_TRUE(IsAcceptedObjectName(""));
  EXPECT_TRUE(IsAcceptedObjectName("game:\\..\\a b/c:d"));  // containment is the file system's
  EXPECT_TRUE(IsAcceptedSearchPattern("*.xex"));
  EXPECT_TRUE(IsAcceptedSearchPattern("a?c*"));
  EXPECT_FALSE(IsAcceptedSearchPattern("*a"));
  EXPECT_FALSE(IsAcceptedSearchPattern("**"));
  EXPECT_TRUE(HasLastComponent("a\\b"));
  EXPECT_FALSE(HasLastComponent(""));
  EXPECT_FALSE(HasLastComponent("a\\"));
  EXPECT_FALSE(HasLastComponent("a/"));
}

TEST(ObjectNameTest, ATakenNameIsLowByteThreeOrACollision) {
  EXPECT_TRUE(IsNameCollision(Error(3, "exists", 0xC0000035)));
  EXPECT_TRUE(IsNameCollision(Error(6, "x", 0x80000003)));
  EXPECT_TRUE(IsNameCollision(Error(3, "x", 0xC0000003)));
  EXPECT_FALSE(IsNameCollision(Error(3, "code only", 0xC0000034)));
  EXPECT_FALSE(IsNameCollision(Error(10, "absent", 0)));
}

TEST(ObjectNameTest, GuestStringsAreCopiedOnceAndTrimmed) {
  CallExport call;
  kernel::ThreadState::Bind(&call.thread());
  const u32 text = call.base() + 0x100;
  const u32 record = call.base() + 0x80;
  std::memcpy(call.Host(text), " \\??\\a\tb \n", 10);
  call.Store<u16>(record, 10);
  call.Store<u16>(record + 2, 10);
  call.Store<u32>(record + 4, text);
  EXPECT_EQ(GuestAnsiStringToString(record), std::optional<std::string>("\\??\\a\tb"));
  // Only blanks (a fuzzer's finding: the trim of such a name once read before its copy).
  for (u16 n : {1, 2}) {
    std::memcpy(call.Host(text), " \t", 2);
    call.Store<u16>(record, n);
    EXPECT_EQ(GuestAnsiStringToString(record), std::optional<std::string>("")) << n;
  }
  call.Store<u16>(record, 0);
  EXPECT_EQ(GuestAnsiStringToString(record), std::optional<std::string>(""));
  EXPECT_EQ(GuestAnsiStringToString(0), std::optional<std::string>(""));
  // A buffer that runs off mapped memory, and a record that is not mapped.
  call.Store<u16>(record, 0xFFFF);
  call.Store<u32>(record + 4, call.base() + CallExport::kScratchSize - 0x10);
  EXPECT_EQ(GuestAnsiStringToString(record), std::nullopt);
  EXPECT_EQ(GuestAnsiStringToString(0x10), std::nullopt);
  kernel::ThreadState::Bind(nullptr);
}

}  // namespace
}  // namespace kiv::test
