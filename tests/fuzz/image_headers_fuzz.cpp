// RtlImageNtHeader and RtlImageXexHeaderField over input bytes placed at the end of the readable
// window (so that every length and offset can reach the inaccessible page behind them): no call
// faults, a PE header found lies inside readable memory and carries the signature, and a field of
// low byte 1 is an address inside the header's directory.
//   input: [key u32] [image bytes...]
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/endian.h"
#include "export_window.h"

KIV_DECLARE_IMP(RtlImageNtHeader);
KIV_DECLARE_IMP(RtlImageXexHeaderField);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv;
  using fuzz::Check;
  using fuzz::ExportWindow;
  if (size < 4) return 0;
  const u32 key = LoadBE<u32>(data);
  const u8* image = data + 4;
  const size_t length = size - 4 < ExportWindow::kPage ? size - 4 : ExportWindow::kPage;
  ExportWindow& w = ExportWindow::Get();
  // The image at the start of the read-write page, and again at the end of the read-only page.
  w.Fill(image, length, image, length);
  const u32 ends_at_no_access = ExportWindow::kNoAccess - static_cast<u32>(length);
  for (u32 base : {ExportWindow::kReadWrite, ends_at_no_access}) {
    const u32 nt = static_cast<u32>(w.Call(&KIV_IMP(RtlImageNtHeader), base));
    if (nt != 0) {
      Check(nt >= base && nt + 4 <= ExportWindow::kNoAccess);
      Check(std::memcmp(w.Host(nt), "PE\0\0", 4) == 0);
    }
    const u32 field = static_cast<u32>(w.Call(&KIV_IMP(RtlImageXexHeaderField), base, key));
    if ((key & 0xFF) == 1 && field != 0) {
      Check(field >= base + 28 && field + 4 <= ExportWindow::kNoAccess && (field - base - 28) % 8 == 0);
    }
  }
  w.CheckSentinel();
  return 0;
}
