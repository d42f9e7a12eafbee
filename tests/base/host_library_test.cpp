// Host shared libraries by name and reads of host files.
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/platform/dynamic_library.h"
#include "base/platform/host_file.h"

namespace kiv::platform {
namespace {

TEST(DynamicLibraryTest, LoadsByNameAndFindsSymbols) {
  auto library = DynamicLibrary::LoadNamed("libm.so.6", DynamicLibrary::kImmediate);
  ASSERT_TRUE(library.has_value()) << library.error().message;
  using Cos = double (*)(double);
  // The symbol comes back untyped, so the cast must name the function's exact signature; calling
  // through a wrong one is undefined.
  auto* cos_fn = reinterpret_cast<Cos>(library->GetRawSymbol("cos"));
  ASSERT_NE(cos_fn, nullptr);
  EXPECT_EQ(cos_fn(0.0), 1.0);
  EXPECT_EQ(library->GetRawSymbol("no_such_symbol_here"), nullptr);

  // This moves the contained library out, while the result object itself still holds a value. The
  // arrow below is therefore valid and reaches an emptied library.
  DynamicLibrary moved = std::move(*library);
  EXPECT_NE(moved.GetRawSymbol("cos"), nullptr);
  EXPECT_EQ(library->GetRawSymbol("cos"), nullptr);  // the moved-from object holds nothing
}

TEST(DynamicLibraryTest, MissingLibraryIsAnError) {
  auto library = DynamicLibrary::LoadNamed("libkiv-no-such-library.so", DynamicLibrary::kImmediate);
  ASSERT_FALSE(library.has_value());
  EXPECT_EQ(library.error().code, 10);
  EXPECT_NE(library.error().message.find("libkiv-no-such-library.so"), std::string::npos);
  EXPECT_FALSE(DynamicLibrary::LoadNamed("", DynamicLibrary::kLazy).has_value());
}

// Gives each test a fresh directory with a ten-byte file. The process id in the name keeps
// parallel runs apart.
class HostFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kiv-host-file-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before a test reads them.
    std::ofstream(dir_ / "ten.bin", std::ios::binary) << "0123456789";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(HostFileTest, ReadsRangesCutAtTheEnd) {
  struct Case {
    u64 offset, length;
    std::string expected;
  } cases[] = {{0, 0, "0123456789"}, {3, 4, "3456"}, {8, 100, "89"}, {10, 0, ""}, {50, 2, ""}};
  for (const Case& c : cases) {
    auto bytes = ReadHostFile(dir_ / "ten.bin", c.offset, c.length);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), c.expected) << c.offset << "+" << c.length;
  }
}

TEST_F(HostFileTest, MissingFileAndDirectoryAreErrors) {
  auto missing = ReadHostFile(dir_ / "absent.bin", 0, 0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, 10);
  // A path that runs through a regular file counts as missing too, with the same code 10.
  auto through_file = ReadHostFile(dir_ / "ten.bin" / "x", 0, 0);
  ASSERT_FALSE(through_file.has_value());
  EXPECT_EQ(through_file.error().code, 10);
  // A directory exists but has no bytes to read, so it gets code 1 instead.
  auto directory = ReadHostFile(dir_, 0, 0);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().code, 1);
}

}  // namespace
}  // namespace kiv::platform
