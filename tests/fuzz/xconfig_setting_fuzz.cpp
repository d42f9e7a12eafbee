// ExGetXConfigSetting at input-chosen categories, settings, buffers, sizes and size outs: no call
// faults, a failure writes size 0, a success writes no more bytes than the buffer size allows, and
// nothing outside the window changes.
//   input: [category u16, setting u16, buffer (mode, word), buffer size u16, size out (mode, word)]...
#include <cstddef>
#include <cstdint>

#include "base/endian.h"
#include "export_window.h"

KIV_DECLARE_IMP(ExGetXConfigSetting);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv;
  using fuzz::Check;
  using fuzz::ExportWindow;
  ExportWindow& w = ExportWindow::Get();
  w.Fill(nullptr, 0);
  constexpr size_t kOp = 2 + 2 + 5 + 2 + 5;
  for (size_t at = 0; at + kOp <= size && at < 64 * kOp; at += kOp) {
    const u8* op = data + at;
    const u16 category = LoadBE<u16>(op), setting = LoadBE<u16>(op + 2);
    const u32 buffer = ExportWindow::Address(op[4], LoadBE<u32>(op + 5));
    const u16 buffer_size = LoadBE<u16>(op + 9);
    // The size out lies in the read-write page, where the test can read it, or anywhere.
    const u32 size_word = LoadBE<u32>(op + 12);
    const u32 size_out = op[11] & 1 ? ExportWindow::kReadWrite + 0x8000 + size_word % 0x100
                                    : ExportWindow::Address(op[11] >> 1, size_word);
    const u64 status = w.Call(&KIV_IMP(ExGetXConfigSetting), category, setting, buffer, buffer_size, size_out);
    Check(status == 0 || status == 0xC00000EF || status == 0xC00000F0 || status == 0xC0000023 ||
          status == 0xC00000F1 || status == 0xC0000005);
    if (op[11] & 1) {
      const u16 written = LoadBE<u16>(w.Host(size_out));
      Check(status == 0 ? written == 1 || written == 4 : written == 0);
      Check(status != 0 || buffer == 0 || written <= buffer_size);
    }
  }
  w.CheckSentinel();
  return 0;
}
