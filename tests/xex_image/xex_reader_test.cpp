// The stand-in's XEX2 reader over images the builder writes: headers, loader information, imports,
// decoding stored and zero-run images, the PE summary, and refusals of unsupported and malformed images.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/endian.h"
#include "host/standins/xex_builder.h"
#include "host/standins/xex_format.h"
#include "host/standins/xex_image.h"

namespace kiv::host {
namespace {

// Writes XEX files with XexBuilder, reads them back with OpenXEXImage and compares the two sides.
// Tests start from this one sample module and change either the builder before Build or the bytes
// after it, so a single difference explains each result. Opening an image checks its headers;
// Decode, which is given the file again and a buffer of image_size bytes, is where unsupported
// formats and bad blocks are reported. ReadPEInfo works on the decoded image instead of the file.
// Refusals are recognised by a part of their message.
XexBuilder SampleModule() {
  XexBuilder b;
  b.base_address = 0x82000000;
  b.entry_point = 0x82010010;
  b.stack_size = 0x40000;
  b.title_id = 0x4D5307E6;
  b.alternate_title_ids = {0x11111111, 0x22222222};
  // The fourth member is the virtual size, and 0 makes it the byte count: the PE summary reports
  // 0x300 for this section.
  XexSection text{".text", 0x10000, std::vector<u8>(0x300, 0x60), 0, 0x60000020};
  // Four bytes in a span of 0x20000 leave a long tail of zeros, which the zero-run format can
  // drop. The section ends at 0x40000 and so fixes the image size.
  XexSection data{".data", 0x20000, {1, 2, 3, 4}, 0x20000, 0xC0000040};
  b.sections = {text, data};
  // An import record is an address, a kind and an ordinal. The kind goes into the top byte of the
  // word in the image, so kind 1 with 0x1234 becomes 0x01001234. The addresses fall inside .data.
  b.imports = {{"xboxkrnl.exe", {1, 0x20000000, 0x20000000}, {{0x82020100, 0, 0x1234}, {0x82020104, 1, 0x1234}}},
               {"xam.xex", {2, 0x20000001, 0x20000000}, {{0x82020200, 0, 5}}}};
  b.resources = {{"RES1", 0x82030000, 0x100}};
  return b;
}

TEST(XexReaderTest, ReadsWhatTheBuilderWrote) {
  const XexBuilder b = SampleModule();
  const std::vector<u8> file = b.Build();
  auto image = OpenXEXImage(file);
  ASSERT_TRUE(image.has_value()) << image.error().message;
  const filesystem::IXEXImage& x = **image;

  EXPECT_EQ(LoadBE<u32>(x.GetHeader()), xex::kMagicXEX2);
  const auto info = x.GetDataInfo();
  EXPECT_EQ(info.header, x.GetHeader());
  // The header length is the big-endian word at file offset 8.
  EXPECT_EQ(info.header_length, LoadBE<u32>(file.data() + 8));
  EXPECT_EQ(x.GetOptHeaderValue(xex::kKeyEntryPoint), 0x82010010u);
  EXPECT_EQ(x.GetOptHeaderValue(xex::kKeyImageBaseAddress), 0x82000000u);
  EXPECT_EQ(x.GetOptHeaderValue(xex::kKeyDefaultStackSize), 0x40000u);
  // A key that is not in the directory gives an empty result, which a caller can tell from a
  // stored 0.
  EXPECT_FALSE(x.GetOptHeaderValue(0x00030000).has_value());
  EXPECT_FALSE(x.IsPatch());
  EXPECT_EQ(x.GetKeyKind(), 0);

  const auto& loader = x.GetLoaderInfo();
  EXPECT_EQ(loader.image_size, 0x40000u);  // the data section's end, on 64 KiB pages
  EXPECT_EQ(loader.load_address, 0x82000000u);
  EXPECT_EQ(loader.export_table_address, 0u);
  ASSERT_EQ(loader.page_descriptors.size(), 3u);  // headers, code, data (4 pages of 64 KiB)
  // Page 0 holds the headers, page 1 the 0x300 bytes of .text rounded up to a whole page, and
  // pages 2 and 3 .data. That is 4 pages of 0x10000, the 0x40000 of image_size.
  EXPECT_EQ(loader.page_descriptors[0].kind, 3u);
  EXPECT_EQ(loader.page_descriptors[0].page_count, 1u);
  EXPECT_EQ(loader.page_descriptors[1].kind, 1u);
  EXPECT_EQ(loader.page_descriptors[2].kind, 2u);
  EXPECT_EQ(loader.page_descriptors[2].page_count, 2u);

  const auto libraries = x.GetImportLibraries();
  ASSERT_EQ(libraries.size(), 2u);
  EXPECT_EQ(libraries[0].name, "xboxkrnl.exe");
  EXPECT_EQ(libraries[0].words[0], 1u);
  EXPECT_EQ(libraries[1].words[1], 0x20000001u);
  // The library gives just the addresses of its records; kinds and ordinals stay in the image
  // words.
  EXPECT_EQ(libraries[0].import_addresses, (std::vector<u32>{0x82020100, 0x82020104}));
  EXPECT_EQ(libraries[1].name, "xam.xex");

  const u8* execution = x.FindOptHeader(xex::kKeyExecutionInfo);
  ASSERT_NE(execution, nullptr);
  // The title ID is the fourth word of the execution information, after 12 bytes.
  EXPECT_EQ(LoadBE<u32>(execution + 12), 0x4D5307E6u);
  const u8* resources = x.FindOptHeader(xex::kKeyResourceInfo);
  ASSERT_NE(resources, nullptr);
  // The block's size word counts itself: 4 bytes plus 16 for the one resource, made of an 8-byte
  // name, an address and a size.
  EXPECT_EQ(LoadBE<u32>(resources), 20u);
  // The string is read up to the first zero byte, which works here as the name is shorter than its
  // field.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(resources + 4)), "RES1");
  // Form 1: the directory's value word itself.
  const u8* base = x.FindOptHeader(xex::kKeyImageBaseAddress);
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(LoadBE<u32>(base), 0x82000000u);
  // The pointer leads into the directory itself, as this key has no separate data block.
  EXPECT_GE(base, x.GetHeader() + xex::kDirectoryOffset);
  EXPECT_EQ(x.FindOptHeader(0x00030000), nullptr);

  const auto titles = x.GetAlternateTitleIDs();
  EXPECT_EQ(std::vector<u32>(titles.begin(), titles.end()), (std::vector<u32>{0x11111111, 0x22222222}));
}

TEST(XexReaderTest, DecodesStoredAndZeroRunImagesAlike) {
  XexBuilder b = SampleModule();
  b.sections[1].bytes.assign(0x1000, 0);
  // Every 97th byte is set, leaving short zero gaps as well as the long tail. 97 is odd, so the 43
  // bytes written are all different and misplaced data would show.
  for (size_t i = 0; i < b.sections[1].bytes.size(); i += 97) b.sections[1].bytes[i] = static_cast<u8>(i);
  // The flat image is the reference for both formats; compression must change the file and not the
  // result.
  const std::vector<u8> expected = b.BuildImage();
  for (u16 compression : {XexBuilder::kStored, XexBuilder::kBasic}) {
    SCOPED_TRACE(compression);
    b.compression = compression;
    const std::vector<u8> file = b.Build();
    auto image = OpenXEXImage(file);
    ASSERT_TRUE(image.has_value()) << image.error().message;
    std::vector<u8> out((*image)->GetLoaderInfo().image_size, 0);
    ASSERT_EQ(out.size(), expected.size());
    auto decoded = (*image)->Decode(file, out);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(out, expected);
    if (compression == XexBuilder::kBasic) {
      // The image is 0x40000 bytes, so the file must stay under 0x20000.
      EXPECT_LT(file.size(), expected.size() / 2);  // the zero runs are not stored
    }
  }
  // The import record words stand at their addresses.
  EXPECT_EQ(LoadBE<u32>(expected.data() + 0x20100), 0x00001234u);
  EXPECT_EQ(LoadBE<u32>(expected.data() + 0x20104), 0x01001234u);
}

TEST(XexReaderTest, UnsupportedImagesOpenButDoNotDecode) {
  struct Case {
    const char* what;
    // Applied to the builder and not to the file, so each image is consistent in itself and just
    // uses a format the reader does not decode.
    std::function<void(XexBuilder&)> change;
    const char* message;
  } cases[] = {
      {"encrypted", [](XexBuilder& b) { b.encryption = 1; }, "encrypted"},
      {"normal compression",
       [](XexBuilder& b) { b.compression = xex::kCompressionNormal; }, "normally compressed"},
      {"delta", [](XexBuilder& b) { b.compression = xex::kCompressionDelta; }, "delta"},
      {"unknown compression", [](XexBuilder& b) { b.compression = 9; }, "compression type 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    XexBuilder b = SampleModule();
    c.change(b);
    const std::vector<u8> file = b.Build();
    auto image = OpenXEXImage(file);
    // Opening has to succeed, so that the headers of such an image can still be read.
    ASSERT_TRUE(image.has_value()) << image.error().message;
    std::vector<u8> out((*image)->GetLoaderInfo().image_size, 0);
    auto decoded = (*image)->Decode(file, out);
    ASSERT_FALSE(decoded.has_value());
    // The four formats share one error code, and the message tells them apart.
    EXPECT_EQ(decoded.error().code, 6);
    EXPECT_NE(decoded.error().message.find("unsupported"), std::string::npos) << decoded.error().message;
    EXPECT_NE(decoded.error().message.find(c.message), std::string::npos) << decoded.error().message;
  }
  XexBuilder patch = SampleModule();
  // A patch is recognised by its module flags; the rest of the sample stays the same.
  patch.module_flags = xex::kModulePatchDelta;
  auto patch_image = OpenXEXImage(patch.Build());
  ASSERT_TRUE(patch_image.has_value());
  EXPECT_TRUE((*patch_image)->IsPatch());
  auto target = OpenXEXImage(SampleModule().Build());
  ASSERT_TRUE(target.has_value());
  // Applying a patch is refused in both steps, headers and data.
  EXPECT_FALSE((*target)->PatchHeaders(**patch_image).has_value());
  std::vector<u8> span(16);
  EXPECT_FALSE((*target)->ApplyDelta(**patch_image, span).has_value());
}

// Each corruption of a good image is refused with a message naming what is wrong.
TEST(XexReaderTest, MalformedImagesAreRefused) {
  // Built once and copied for each case. The offsets read from it hold for the copies too, as long
  // as the corruption does not move anything.
  const std::vector<u8> good = SampleModule().Build();
  const u32 header_length = LoadBE<u32>(good.data() + 8);
  const u32 security = LoadBE<u32>(good.data() + 16);
  // Finds the file offset of a directory entry. Entries start at 24 and take 8 bytes, the key and
  // then its value, so callers add 4 to reach the value word.
  auto directory_offset_of = [&](u32 key) -> u32 {
    const u32 count = LoadBE<u32>(good.data() + 20);
    for (u32 i = 0; i < count; ++i) {
      if (LoadBE<u32>(good.data() + 24 + 8 * i) == key) return 24 + 8 * i;
    }
    // Marks the test as failed; the 0 is returned only because the lambda needs a value.
    ADD_FAILURE() << "no key " << key;
    return 0;
  };
  // Some counts are picked to wrap. 0x20000000 directory entries of 8 bytes make 2^32, which is 0
  // in 32 bits, and 0xE0000000 entries also come out as 0. 0x0AAAAAAB page descriptors of 24 bytes
  // make 2^32 + 8, so 8. A check done in 32 bits would let all three through.
  struct Case {
    const char* what;
    std::function<void(std::vector<u8>&)> change;
    const char* message;
  } cases[] = {
      {"short", [](std::vector<u8>& f) { f.resize(20); }, "shorter than its fixed header"},
      {"magic", [](std::vector<u8>& f) { f[3] = '3'; }, "magic 58455833 is not XEX2"},
      {"xex1", [](std::vector<u8>& f) { f[3] = '1'; }, "XEX1"},
      {"header length past the file", [&](std::vector<u8>& f) { StoreBE<u32>(f.data() + 8, static_cast<u32>(f.size() + 1)); },
       "header length"},
      {"header length below the directory", [](std::vector<u8>& f) { StoreBE<u32>(f.data() + 8, 8); }, "header length"},
      {"directory count", [](std::vector<u8>& f) { StoreBE<u32>(f.data() + 20, 0x20000000); }, "optional headers overrun"},
      {"directory count wraps in 32 bits", [](std::vector<u8>& f) { StoreBE<u32>(f.data() + 20, 0xE0000000); },
       "optional headers overrun"},
      {"security offset", [&](std::vector<u8>& f) { StoreBE<u32>(f.data() + 16, header_length - 8); }, "security information"},
      {"page descriptors", [&](std::vector<u8>& f) { StoreBE<u32>(f.data() + security + 0x180, 0x0AAAAAAB); },
       "page descriptors overrun"},
      {"data header offset", [&](std::vector<u8>& f) { StoreBE<u32>(f.data() + directory_offset_of(xex::kKeyImportLibraries) + 4, 0xFFFFFFFE); },
       "lies outside the header"},
      {"data header size", [&](std::vector<u8>& f) {
         // The entry's value is the file offset of the import block, whose first word is the
         // block's size.
         const u32 at = LoadBE<u32>(f.data() + directory_offset_of(xex::kKeyImportLibraries) + 4);
         StoreBE<u32>(f.data() + at, 0xFFFFFFF0);
       }, "overruns the header"},
      {"import library name index", [&](std::vector<u8>& f) {
         const u32 at = LoadBE<u32>(f.data() + directory_offset_of(xex::kKeyImportLibraries) + 4);
         const u32 strings = LoadBE<u32>(f.data() + at + 4);
         // The block is 12 bytes of header, then the string table with its size at offset 4, then
         // the library records. The name index is at 36 in a record, and 7 is past the two names
         // the sample has.
         StoreBE<u16>(f.data() + at + 12 + strings + 36, 7);
       }, "names string 7"},
      {"import library record count", [&](std::vector<u8>& f) {
         const u32 at = LoadBE<u32>(f.data() + directory_offset_of(xex::kKeyImportLibraries) + 4);
         const u32 strings = LoadBE<u32>(f.data() + at + 4);
         // The record count follows the name index, at 38. 0xFFFF addresses of 4 bytes need almost
         // 256 KiB, far more than the block holds.
         StoreBE<u16>(f.data() + at + 12 + strings + 38, 0xFFFF);
       }, "import library 0"},
      {"import library count", [&](std::vector<u8>& f) {
         const u32 at = LoadBE<u32>(f.data() + directory_offset_of(xex::kKeyImportLibraries) + 4);
         // The count says 3 where two libraries follow, so the first two read well and the message
         // names index 2.
         StoreBE<u32>(f.data() + at + 8, 3);
       }, "import library 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, because the changes are made in place and must not add up.
    std::vector<u8> file = good;
    c.change(file);
    auto image = OpenXEXImage(file);
    ASSERT_FALSE(image.has_value());
    EXPECT_NE(image.error().message.find(c.message), std::string::npos) << image.error().message;
  }
}

TEST(XexReaderTest, ZeroRunBlocksThatOverrunAreRefused) {
  XexBuilder b = SampleModule();
  b.compression = XexBuilder::kBasic;
  std::vector<u8> file = b.Build();
  auto image = OpenXEXImage(file);
  ASSERT_TRUE(image.has_value());
  const u8* format = (*image)->FindOptHeader(xex::kKeyFileFormatInfo);
  // The header begins at file offset 0, so a distance within it is also an offset into the file
  // and its copies.
  const size_t format_at = static_cast<size_t>(format - (*image)->GetHeader());

  std::vector<u8> past_file = file;
  // The blocks start 8 bytes into the format information, each a data length followed by a
  // zero-run length. This is the data length of the first one.
  StoreBE<u32>(past_file.data() + format_at + 8, 0xFFFFFF00);
  auto reopened = OpenXEXImage(past_file);
  // Block lengths are not checked on opening, so the refusal has to come from Decode.
  ASSERT_TRUE(reopened.has_value());
  std::vector<u8> out((*reopened)->GetLoaderInfo().image_size, 0);
  auto decoded = (*reopened)->Decode(past_file, out);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_NE(decoded.error().message.find("reads past the end of the file"), std::string::npos);

  // Starts from the good file again, so the data length is right and only the zero run is too
  // long. At 0xFFFFFFF0, another 0x10 bytes would wrap a 32-bit position to 0.
  std::vector<u8> past_image = file;
  StoreBE<u32>(past_image.data() + format_at + 12, 0xFFFFFFF0);  // a huge zero run
  reopened = OpenXEXImage(past_image);
  ASSERT_TRUE(reopened.has_value());
  decoded = (*reopened)->Decode(past_image, out);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_NE(decoded.error().message.find("writes past the image"), std::string::npos);
}

TEST(XexReaderTest, PESummaryOfTheDecodedImage) {
  XexBuilder b = SampleModule();
  b.sections.push_back({".pdata", 0x30000, std::vector<u8>(0x40, 0xAA), 0, 0x40000040});
  // The flat image is used directly, so this test does not depend on Decode.
  const std::vector<u8> image = b.BuildImage();
  auto info = ReadPEInfo(image);
  ASSERT_TRUE(info.has_value()) << info.error().message;
  ASSERT_EQ(info->sections.size(), 3u);
  EXPECT_EQ(info->sections[0].name, ".text");
  EXPECT_EQ(info->sections[0].address, 0x10000u);
  EXPECT_EQ(info->sections[0].size, 0x300u);
  EXPECT_EQ(info->sections[0].characteristics, 0x60000020u);
  EXPECT_EQ(info->sections[1].size, 0x20000u);  // the virtual size
  EXPECT_EQ(info->copy_offset, 0u);

  // PE fields are little-endian, unlike the XEX headers: {0x4C, 0x01} is machine 0x014C. The
  // sample's PE header is at 0x80, which puts the machine at 0x84, the section count at 0x86, the
  // optional header's size at 0x94 and its magic at 0x98. The magic 0x020B is the one for 64-bit
  // images.
  struct Case {
    const char* what;
    size_t offset;
    std::vector<u8> bytes;
    const char* message;
  } cases[] = {
      {"no MZ", 0, {'Z', 'M'}, "no MZ header"},
      {"PE offset past the image", 0x3C, {0xF0, 0xFF, 0xFF, 0xFF}, "no PE signature"},
      {"x86 machine", 0x84, {0x4C, 0x01}, "is not PowerPC"},
      {"section count", 0x86, {0xFF, 0xFF}, "sections overrun"},
      {"optional header too small", 0x94, {0x10, 0x00}, "no 32-bit optional header"},
      {"optional header magic", 0x98, {0x0B, 0x02}, "no 32-bit optional header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<u8> bad = image;
    std::copy(c.bytes.begin(), c.bytes.end(), bad.begin() + c.offset);
    auto result = ReadPEInfo(bad);
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().message.find(c.message), std::string::npos) << result.error().message;
  }
  // 0x30 bytes stop short of the PE offset field at 0x3C, so the length has to be checked before
  // that field is read.
  EXPECT_FALSE(ReadPEInfo(std::span<const u8>(image.data(), 0x30)).has_value());
}

TEST(XexReaderTest, OptionalHeaderSearchStaysInsideTheSpan) {
  const std::vector<u8> file = SampleModule().Build();
  const u32 header_length = LoadBE<u32>(file.data() + 8);
  const std::span<const u8> header(file.data(), header_length);
  const auto entry = FindOptionalHeader(header, xex::kKeyEntryPoint);
  ASSERT_TRUE(entry.found);
  EXPECT_EQ(entry.value, 0x82010010u);
  // The index leads back to the entry in the file: 24 plus 8 times the index is where its key
  // stands.
  EXPECT_EQ(LoadBE<u32>(file.data() + 24 + 8 * entry.directory_index), xex::kKeyEntryPoint);
  EXPECT_FALSE(FindOptionalHeader(header, 0x12345678).found);
  // A count past the span reads only the entries inside it.
  std::vector<u8> bad(file.begin(), file.begin() + 24 + 8);
  StoreBE<u32>(bad.data() + 20, 0xFFFFFFFF);
  // The one entry inside the span is still found despite the false count.
  EXPECT_EQ(FindOptionalHeader(bad, LoadBE<u32>(file.data() + 24)).directory_index, 0u);
  // The entry point is not the first key the builder writes, so its entry has been cut off and
  // must not be found.
  EXPECT_FALSE(FindOptionalHeader(bad, xex::kKeyEntryPoint).found);
  // 10 bytes end before the count word at offset 20, so the search must give up without reading
  // it.
  EXPECT_FALSE(FindOptionalHeader(std::span<const u8>(file.data(), 10), xex::kKeyEntryPoint).found);
}

}  // namespace
}  // namespace kiv::host
