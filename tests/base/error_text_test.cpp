// Errors as messages write them.
#include <gtest/gtest.h>

#include "base/status.h"

namespace kiv::kernel {
namespace {

// Code 0 gives "Success" whatever the message. Other codes follow the message in decimal, and an
// empty message still leaves the space before the bracket.
TEST(ErrorTextTest, CodeAndSuccess) {
  EXPECT_EQ(ErrorText(Error()), "Success");
  EXPECT_EQ(ErrorText(Error(0, "ignored")), "Success");
  EXPECT_EQ(ErrorText(Error(2, "malformed XEX image: short")), "malformed XEX image: short (code 2)");
  EXPECT_EQ(ErrorText(Error(6, "NT status C0000001", 0xC0000001)), "NT status C0000001 (code 6)");
  EXPECT_EQ(ErrorText(Error(255, "")), " (code 255)");
}

}  // namespace
}  // namespace kiv::kernel
