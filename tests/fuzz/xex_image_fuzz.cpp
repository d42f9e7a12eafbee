// The file-system stand-in's XEX2 reader and PE summary over arbitrary bytes: opening never reads
// outside the file, every view it gives stays inside its header copy, and decoding writes only inside
// the output (ASan sees both at their exact sizes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "host/standins/xex_format.h"
#include "host/standins/xex_image.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv;
  const std::span<const u8> bytes(data, size);
  (void)host::FindOptionalHeader(bytes, host::xex::kKeyEntryPoint);
  (void)host::ReadPEInfo(bytes);
  auto image = host::OpenXEXImage(bytes);
  if (!image) return 0;
  const filesystem::IXEXImage& x = **image;
  const auto info = x.GetDataInfo();
  Check(info.header == x.GetHeader() && info.header_length <= size);
  for (u32 key : {host::xex::kKeyResourceInfo, host::xex::kKeyFileFormatInfo, host::xex::kKeyEntryPoint,
                  host::xex::kKeyImageBaseAddress, host::xex::kKeyImportLibraries, host::xex::kKeyExecutionInfo,
                  host::xex::kKeyAlternateTitleIDs, host::xex::kKeyPEExportDirectory}) {
    if (const u8* p = x.FindOptHeader(key)) {
      Check(p >= info.header && p + 4 <= info.header + info.header_length);
      (void)x.GetOptHeaderValue(key);
    }
    const auto match = host::FindOptionalHeader({info.header, info.header_length}, key);
    Check(match.found == x.GetOptHeaderValue(key).has_value());
  }
  for (const auto& library : x.GetImportLibraries()) (void)library.import_addresses.size();
  (void)x.GetAlternateTitleIDs().size();
  (void)x.IsPatch();
  // Decode into an image of the size the header asks for, capped so a huge size stays cheap.
  std::vector<u8> out(std::min<u32>(x.GetLoaderInfo().image_size, 1u << 20), 0);
  if (x.Decode(bytes, out)) (void)host::ReadPEInfo(out);
  return 0;
}
