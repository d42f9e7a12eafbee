/*
 * Answers questions about XEX optional headers, either from a parsed image or from raw header
 * bytes. The resource and title ID look-ups pass the image's pointer through RestOfHeader, which
 * turns it into a span that stops at the header's end, and read only from that span. The other two
 * functions choose by the key's form whether the result is a value or an address. Nothing is kept
 * between calls.
 */
#include "kernel/modules/xex_header_queries.h"

#include <cstring>

#include "base/endian.h"

namespace kiv::kernel {
namespace {

constexpr u32 kStatusNotFound = 0xC0000225;

// The bytes from `data` to the end of the image's header; empty when `data` is not inside it.
std::span<const u8> RestOfHeader(const filesystem::IXEXImage& image, const u8* data) {
  const filesystem::XEXDataInfo info = image.GetDataInfo();
  if (!data || !info.header || data < info.header || data >= info.header + info.header_length) return {};
  return {data, static_cast<size_t>(info.header + info.header_length - data)};
}

}  // namespace

u32 FindXEXResource(const filesystem::IXEXImage& image, std::string_view name, u32* address, u32* size) {
  const std::span<const u8> data = RestOfHeader(image, image.FindOptHeader(static_cast<u32>(XEXHeaderKey::kResourceInfo)));
  if (data.size() < 4) return kStatusNotFound;
  const u32 length = LoadBE<u32>(data.data());
  // The length word counts itself, so 4 comes off before the division into 16-byte entries: a
  // length of 36 gives two.
  if (length < 4) return kStatusNotFound;
  // The count the header claims, cut to the entries that lie inside the header.
  const u64 count = std::min<u64>((u64{length} - 4) / 16, (data.size() - 4) / 16);
  for (u64 i = 0; i < count; ++i) {
    const u8* entry = data.data() + 4 + 16 * i;
    const char* entry_name = reinterpret_cast<const char*>(entry);
    // A name that fills all eight bytes has no terminator, so the scan stops at 8. A longer
    // requested name cannot match.
    const std::string_view stored(entry_name, strnlen(entry_name, 8));
    if (stored != name) continue;
    *address = LoadBE<u32>(entry + 8);
    *size = LoadBE<u32>(entry + 12);
    // The first match wins; address and size are written only on this path.
    return 0;
  }
  return kStatusNotFound;
}

u32 ReadXEXTitleID(const filesystem::IXEXImage& image) {
  const std::span<const u8> data = RestOfHeader(image, image.FindOptHeader(static_cast<u32>(XEXHeaderKey::kExecutionInfo)));
  return data.size() >= 16 ? LoadBE<u32>(data.data() + 12) : 0;
}

u32 ReadXEXOptHeader(const filesystem::IXEXImage& image, XEXHeaderKey key, void** out) {
  if (KeyForm(key) == 0) {
    const std::optional<u32> value = image.GetOptHeaderValue(static_cast<u32>(key));
    if (!value) return kStatusNotFound;
    const u32 datum = *value;
    // Four bytes go into the slot, not a pointer, so the caller must read it back as a u32.
    std::memcpy(out, &datum, sizeof(datum));
    return 0;
  }
  const u8* data = image.FindOptHeader(static_cast<u32>(key));
  if (!data) return kStatusNotFound;
  *out = const_cast<u8*>(data);
  return 0;
}

u32 ResolveXEXOptHeaderAddress(filesystem::IFileSystemFactory& factory, std::span<const u8> header,
                               u32 header_address, XEXHeaderKey key, u32* out) {
  const filesystem::OptionalHeaderMatch match = factory.FindOptionalHeader(header, static_cast<u32>(key));
  if (!match.found) return kStatusNotFound;
  switch (KeyForm(key)) {
    case 0:
      *out = match.value;
      break;
    // The directory begins 24 bytes into the header with 8 bytes per entry, key first and value
    // second. The value word of entry 2 lies at 24 + 16 + 4 = 44 bytes.
    case 1:
      *out = header_address + 24 + 8 * match.directory_index + 4;
      break;
    default:
      *out = header_address + match.value;
      break;
  }
  return 0;
}

}  // namespace kiv::kernel
