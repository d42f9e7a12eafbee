// The counted-string and character exports at input-chosen records, texts, lengths and flags, over
// a window of read-write, read-only and inaccessible pages whose bytes come from the input: no call
// faults, and nothing outside the window changes. Every status is one the exports can give.
//   input: [selector, five (mode, word) arguments]... ; the read-write page holds the input itself
#include <cstddef>
#include <cstdint>

#include "base/endian.h"
#include "export_window.h"

KIV_DECLARE_IMP(RtlInitAnsiString);
KIV_DECLARE_IMP(RtlInitUnicodeString);
KIV_DECLARE_IMP(RtlFreeAnsiString);
KIV_DECLARE_IMP(RtlCopyString);
KIV_DECLARE_IMP(RtlCopyUnicodeString);
KIV_DECLARE_IMP(RtlUnicodeStringToAnsiString);
KIV_DECLARE_IMP(RtlAnsiStringToUnicodeString);
KIV_DECLARE_IMP(RtlMultiByteToUnicodeN);
KIV_DECLARE_IMP(RtlUnicodeToMultiByteN);
KIV_DECLARE_IMP(RtlMultiByteToUnicodeSize);
KIV_DECLARE_IMP(RtlUnicodeToMultiByteSize);
KIV_DECLARE_IMP(RtlCompareString);
KIV_DECLARE_IMP(RtlCompareStringN);
KIV_DECLARE_IMP(RtlUpperChar);

namespace {

using kiv::u32;
using kiv::u8;
using kiv::fuzz::Check;
using kiv::fuzz::ExportWindow;

bool IsStatus(kiv::u64 r3) {
  return r3 == 0 || r3 == 0x80000005 || r3 == 0xC0000005 || r3 == 0xC0000017 || r3 == 0xC00000F0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ExportWindow& w = ExportWindow::Get();
  w.Fill(data, size, data, size);
  constexpr size_t kOp = 1 + 5 * 5;
  for (size_t at = 0; at + kOp <= size && at < 64 * kOp; at += kOp) {
    const u8* op = data + at;
    u32 a[5];
    for (int i = 0; i < 5; ++i) {
      const u8 mode = op[1 + 5 * i];
      const u32 word = kiv::LoadBE<u32>(op + 2 + 5 * i);
      // Lengths and flags are small or raw; addresses go through the window's choice.
      a[i] = mode & 0x80 ? word % 0x300 : ExportWindow::Address(mode, word);
    }
    switch (op[0] % 14) {
      case 0: w.Call(&KIV_IMP(RtlInitAnsiString), a[0], a[1]); break;
      case 1: w.Call(&KIV_IMP(RtlInitUnicodeString), a[0], a[1]); break;
      case 2:
        // The free hands any buffer address to the system heap's release, which would take the
        // window's own pages away: only records that name system-heap blocks (or none) are freed.
        if (a[0] >= ExportWindow::kReadWrite && kiv::u64{a[0]} + 8 <= ExportWindow::kReadOnly &&
            kiv::LoadBE<u32>(w.Host(a[0] + 4)) < 0x40000000) {
          w.Call(&KIV_IMP(RtlFreeAnsiString), a[0]);
        }
        break;
      case 3: w.Call(&KIV_IMP(RtlCopyString), a[0], a[1]); break;
      case 4: w.Call(&KIV_IMP(RtlCopyUnicodeString), a[0], a[1]); break;
      case 5: Check(IsStatus(w.Call(&KIV_IMP(RtlUnicodeStringToAnsiString), a[0], a[1], a[2]))); break;
      case 6: Check(IsStatus(w.Call(&KIV_IMP(RtlAnsiStringToUnicodeString), a[0], a[1], a[2]))); break;
      case 7: Check(IsStatus(w.Call(&KIV_IMP(RtlMultiByteToUnicodeN), a[0], a[1], a[2], a[3], a[4]))); break;
      case 8: Check(IsStatus(w.Call(&KIV_IMP(RtlUnicodeToMultiByteN), a[0], a[1], a[2], a[3], a[4]))); break;
      case 9: Check(IsStatus(w.Call(&KIV_IMP(RtlMultiByteToUnicodeSize), a[0], a[1], a[2]))); break;
      case 10: Check(IsStatus(w.Call(&KIV_IMP(RtlUnicodeToMultiByteSize), a[0], a[1], a[2]))); break;
      case 11: w.Call(&KIV_IMP(RtlCompareString), a[0], a[1], a[2]); break;
      case 12: w.Call(&KIV_IMP(RtlCompareStringN), a[0], a[1] & 1 ? 0xFFFF : a[1], a[2], a[3], a[4]); break;
      default: Check(w.Call(&KIV_IMP(RtlUpperChar), a[0]) < 0x100); break;
    }
  }
  w.CheckSentinel();
  return 0;
}
