// The image-header look-ups: the PE signature of an image in guest memory and a field of an XEX
// header. Every read is checked; anything unreadable, wrapping or malformed gives 0.
#include <bit>

#include "base/endian.h"
#include "kernel/xboxkrnl/export_frame.h"
#include "kernel/xboxkrnl/guest_read.h"
#include "kernel/xboxkrnl/xex_header_field.h"

namespace kiv::kernel::xboxkrnl {
namespace {

constexpr u32 kNewHeaderOffsetField = 0x3C;  // e_lfanew, little-endian as the PE format stores it
constexpr u32 kMaxNewHeaderOffset = 0x0FFFFFFF;

u32 RtlImageNtHeader(u32 base) noexcept {
  if (base == 0 || base > 0xFFFFFFFFu - kNewHeaderOffsetField) return 0;
  u8 dos_signature[2];
  if (!ReadGuest(base, dos_signature) || dos_signature[0] != 'M' || dos_signature[1] != 'Z') return 0;
  // The field is little-endian, as the host is: read as it lies.
  static_assert(std::endian::native == std::endian::little);
  u32 offset;
  if (!ReadGuest(base + kNewHeaderOffsetField, offset)) return 0;
  if (offset > kMaxNewHeaderOffset || base > 0xFFFFFFFFu - offset) return 0;
  const u32 nt_header = base + offset;
  u8 signature[4];
  if (!ReadGuest(nt_header, signature)) return 0;
  if (signature[0] != 'P' || signature[1] != 'E' || signature[2] != 0 || signature[3] != 0) return 0;
  return nt_header;
}

u32 RtlImageXexHeaderField(u32 header, u32 key) noexcept { return FindXexHeaderField(header, key).value_or(0); }

}  // namespace
}  // namespace kiv::kernel::xboxkrnl

KIV_WRAPPED_EXPORT(RtlImageNtHeader, kiv::kernel::xboxkrnl::RtlImageNtHeader)
KIV_WRAPPED_EXPORT(RtlImageXexHeaderField, kiv::kernel::xboxkrnl::RtlImageXexHeaderField)
