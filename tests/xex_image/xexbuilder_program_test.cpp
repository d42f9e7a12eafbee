// The xexbuilder program writes an image the reader opens and decodes to the given sections.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/endian.h"
#include "host/standins/xex_format.h"
#include "host/standins/xex_image.h"

namespace kiv::host {
namespace {

// Runs the builder as a separate process with one code section and one import of two addresses,
// then reads the output back through OpenXEXImage, checking header fields before decoded bytes. A
// last run with an unknown option must exit with failure.
TEST(XexBuilderProgramTest, WritesAReadableImage) {
  const auto dir = std::filesystem::temp_directory_path() / ("kiv-xexbuilder-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of this statement, so the bytes are on disk before the
  // builder starts.
  std::ofstream(dir / "text.bin", std::ios::binary) << std::string(0x80, '\x60');
  const std::string command = std::string(KIV_XEXBUILDER) + " -o " + (dir / "out.xex").string() +
                              " --base 0x82000000 --entry 0x82010000 --dll --compress basic" +
                              " --section .text:0x10000:code:" + (dir / "text.bin").string() +
                              " --import xboxkrnl.exe:0x1C3:0x82010100:0x82010200 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(dir / "out.xex", std::ios::binary);
  const std::vector<u8> file((std::istreambuf_iterator<char>(in)), {});
  // The whole image is in memory by now, so a failed check below leaves no directory behind.
  std::filesystem::remove_all(dir);

  auto image = OpenXEXImage(file);
  ASSERT_TRUE(image.has_value()) << image.error().message;
  EXPECT_EQ(LoadBE<u32>((*image)->GetHeader() + xex::kModuleFlagsOffset), xex::kModuleTitle | xex::kModuleDll);
  EXPECT_EQ((*image)->GetOptHeaderValue(xex::kKeyEntryPoint), 0x82010000u);
  ASSERT_EQ((*image)->GetImportLibraries().size(), 1u);
  EXPECT_EQ((*image)->GetImportLibraries()[0].import_addresses, (std::vector<u32>{0x82010100, 0x82010200}));
  std::vector<u8> decoded((*image)->GetLoaderInfo().image_size, 0);
  ASSERT_TRUE((*image)->Decode(file, decoded).has_value());
  EXPECT_EQ(decoded[0x10000], 0x60);
  // Offsets are address minus base: 0x82010100 - 0x82000000 = 0x10100. The section's 0x80 bytes
  // end at 0x10080, below both import words. The second word differs only by 0x01 in its top byte.
  EXPECT_EQ(LoadBE<u32>(decoded.data() + 0x10100), 0x000001C3u);
  EXPECT_EQ(LoadBE<u32>(decoded.data() + 0x10200), 0x010001C3u);

  EXPECT_NE(std::system((std::string(KIV_XEXBUILDER) + " --bogus >/dev/null 2>&1").c_str()), 0);
}

}  // namespace
}  // namespace kiv::host
