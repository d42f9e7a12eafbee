#include "host/standins/xex_builder.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/endian.h"
#include "host/standins/xex_format.h"

namespace kiv::host {
namespace {

constexpr u32 kPEHeaderOffset = 0x80;
constexpr u32 kOptionalHeaderSize = 96 + 16 * 8;
constexpr u32 kHeadersSize = 0x1000;  // what the first section must not overlap

void PutBE32(std::vector<u8>& out, u32 value) {
  const size_t at = out.size();
  out.resize(at + 4);
  StoreBE<u32>(out.data() + at, value);
}
template <typename T>
void PutLE(u8* p, T value) {
  static_assert(std::endian::native == std::endian::little);
  std::memcpy(p, &value, sizeof(value));
}
u64 RoundUp(u64 value, u64 unit) { return (value + unit - 1) / unit * unit; }

// The basic compression: {data bytes, zero bytes} blocks, a zero run of 64 bytes or more ending a block.
std::vector<std::pair<u32, u32>> ZeroRunBlocks(const std::vector<u8>& image) {
  std::vector<std::pair<u32, u32>> blocks;
  constexpr size_t kMinRun = 64;
  size_t at = 0;
  while (at < image.size()) {
    size_t data_end = at;
    size_t zero_end = at;
    while (data_end < image.size()) {
      zero_end = data_end;
      while (zero_end < image.size() && image[zero_end] == 0) ++zero_end;
      if (zero_end - data_end >= kMinRun || zero_end == image.size()) break;
      data_end = zero_end + 1;
    }
    data_end = std::min(data_end, image.size());
    zero_end = std::max(zero_end, data_end);
    blocks.emplace_back(static_cast<u32>(data_end - at), static_cast<u32>(zero_end - data_end));
    at = zero_end;
  }
  return blocks;
}

}  // namespace

u32 XexBuilder::EffectivePageSize() const noexcept {
  if (page_size != 0) return page_size;
  return base_address >= 0x90000000u && base_address < 0xA0000000u ? 0x1000 : 0x10000;
}

std::vector<u8> XexBuilder::BuildImage() const {
  u64 end = kHeadersSize;
  for (const XexSection& s : sections) {
    end = std::max<u64>(end, u64{s.rva} + std::max<u64>(s.virtual_size, s.bytes.size()));
  }
  std::vector<u8> image(RoundUp(end, EffectivePageSize()), 0);
  u8* p = image.data();
  p[0] = 'M';
  p[1] = 'Z';
  PutLE<u32>(p + 0x3C, kPEHeaderOffset);
  u8* nt = p + kPEHeaderOffset;
  std::memcpy(nt, "PE\0\0", 4);
  PutLE<u16>(nt + 4, xex::kPEMachinePowerPC);
  PutLE<u16>(nt + 6, static_cast<u16>(sections.size()));
  PutLE<u16>(nt + 20, kOptionalHeaderSize);
  u8* optional = nt + 24;
  PutLE<u16>(optional, xex::kPEOptionalMagic32);
  PutLE<u32>(optional + 16, entry_point.value_or(base_address) - base_address);
  PutLE<u32>(optional + 28, base_address);
  PutLE<u32>(optional + 56, static_cast<u32>(image.size()));
  PutLE<u32>(optional + 60, kHeadersSize);
  PutLE<u32>(optional + 92, 16);
  u8* table = optional + kOptionalHeaderSize;
  for (const XexSection& s : sections) {
    std::memcpy(table, s.name.data(), std::min<size_t>(s.name.size(), 8));
    PutLE<u32>(table + 8, s.virtual_size != 0 ? s.virtual_size : static_cast<u32>(s.bytes.size()));
    PutLE<u32>(table + 12, s.rva);
    PutLE<u32>(table + 16, static_cast<u32>(s.bytes.size()));
    PutLE<u32>(table + 20, s.rva);
    PutLE<u32>(table + 36, s.characteristics);
    std::copy(s.bytes.begin(), s.bytes.end(), image.begin() + s.rva);
    table += 40;
  }
  for (const XexImportLibrary& library : imports) {
    for (const XexImportRecord& record : library.records) {
      const u64 offset = u64{record.address} - base_address;
      if (record.address >= base_address && offset + 4 <= image.size()) {
        StoreBE<u32>(image.data() + offset, u32{record.type} << 24 | record.ordinal);
      }
    }
  }
  return image;
}

std::vector<u8> XexBuilder::Build() const {
  const std::vector<u8> image = BuildImage();
  const u32 page = EffectivePageSize();

  // Page descriptors.
  std::vector<std::pair<u32, u32>> pages = page_descriptors;
  if (pages.empty()) {
    for (u64 at = 0; at < image.size(); at += page) {
      u32 kind = 3;
      for (const XexSection& s : sections) {
        const u64 size = std::max<u64>(s.virtual_size, s.bytes.size());
        if (at >= s.rva && at < s.rva + size) {
          kind = (s.characteristics & 0x20000000) ? 1 : (s.characteristics & 0x80000000) ? 2 : 3;
          break;
        }
      }
      if (!pages.empty() && pages.back().first == kind) {
        ++pages.back().second;
      } else {
        pages.emplace_back(kind, 1);
      }
    }
  }

  // Optional headers: {key, value} and, for data headers, their bytes.
  struct Header {
    u32 key;
    u32 value;
    std::vector<u8> data;
  };
  std::vector<Header> headers;
  std::vector<std::pair<u32, u32>> blocks;
  {
    std::vector<u8> format;
    PutBE32(format, 0);
    format.resize(8);
    StoreBE<u16>(format.data() + xex::kFormatEncryption, encryption);
    StoreBE<u16>(format.data() + xex::kFormatCompression, compression);
    if (compression == kBasic) {
      blocks = ZeroRunBlocks(image);
      for (auto [data, zeros] : blocks) {
        PutBE32(format, data);
        PutBE32(format, zeros);
      }
    }
    StoreBE<u32>(format.data(), static_cast<u32>(format.size()));
    headers.push_back({xex::kKeyFileFormatInfo, 0, std::move(format)});
  }
  if (!resources.empty()) {
    std::vector<u8> data;
    PutBE32(data, static_cast<u32>(4 + 16 * resources.size()));
    for (const XexResource& r : resources) {
      const size_t at = data.size();
      data.resize(at + 8);
      std::memcpy(data.data() + at, r.name.data(), std::min<size_t>(r.name.size(), 8));
      PutBE32(data, r.address);
      PutBE32(data, r.size);
    }
    headers.push_back({xex::kKeyResourceInfo, 0, std::move(data)});
  }
  if (entry_point) headers.push_back({xex::kKeyEntryPoint, *entry_point, {}});
  headers.push_back({xex::kKeyImageBaseAddress, base_address, {}});
  if (!imports.empty()) {
    std::vector<u8> strings;
    for (const XexImportLibrary& library : imports) {
      strings.insert(strings.end(), library.name.begin(), library.name.end());
      strings.push_back(0);
      strings.resize(RoundUp(strings.size(), 4), 0);
    }
    std::vector<u8> data;
    PutBE32(data, 0);
    PutBE32(data, static_cast<u32>(strings.size()));
    PutBE32(data, static_cast<u32>(imports.size()));
    data.insert(data.end(), strings.begin(), strings.end());
    for (size_t i = 0; i < imports.size(); ++i) {
      const XexImportLibrary& library = imports[i];
      // One address per record, in the order given.
      const size_t at = data.size();
      PutBE32(data, static_cast<u32>(xex::kLibraryRecords + 4 * library.records.size()));
      data.resize(data.size() + 20, 0);  // digest of the next library: not checked by the reader
      for (u32 w : library.words) PutBE32(data, w);
      data.resize(data.size() + 4);
      StoreBE<u16>(data.data() + at + xex::kLibraryNameIndex, static_cast<u16>(i));
      StoreBE<u16>(data.data() + at + xex::kLibraryRecordCount, static_cast<u16>(library.records.size()));
      for (const XexImportRecord& record : library.records) PutBE32(data, record.address);
    }
    StoreBE<u32>(data.data(), static_cast<u32>(data.size()));
    headers.push_back({xex::kKeyImportLibraries, 0, std::move(data)});
  }
  if (stack_size) headers.push_back({xex::kKeyDefaultStackSize, *stack_size, {}});
  if (title_id) {
    std::vector<u8> data(24, 0);
    StoreBE<u32>(data.data() + 12, *title_id);
    headers.push_back({xex::kKeyExecutionInfo, 0, std::move(data)});
  }
  if (!alternate_title_ids.empty()) {
    std::vector<u8> data;
    PutBE32(data, static_cast<u32>(4 + 4 * alternate_title_ids.size()));
    for (u32 id : alternate_title_ids) PutBE32(data, id);
    headers.push_back({xex::kKeyAlternateTitleIDs, 0, std::move(data)});
  }
  for (const XexRawHeader& raw : extra_headers) headers.push_back({raw.key, raw.value, raw.data});
  // The directory is sorted by key, as the console's tools write it, keeping the order of equal keys.
  // An insertion sort of the few headers: std::stable_sort's temporary buffer is deprecated in C++23
  // and clang warns on libstdc++ 12's use of it.
  for (size_t i = 1; i < headers.size(); ++i) {
    for (size_t j = i; j > 0 && headers[j].key < headers[j - 1].key; --j) std::swap(headers[j], headers[j - 1]);
  }

  // Layout: fixed header, directory, header data, security information, then the image data.
  std::vector<u8> out(xex::kDirectoryOffset + xex::kDirectoryEntrySize * headers.size(), 0);
  StoreBE<u32>(out.data(), xex::kMagicXEX2);
  StoreBE<u32>(out.data() + xex::kModuleFlagsOffset, module_flags);
  StoreBE<u32>(out.data() + xex::kDirectoryCountOffset, static_cast<u32>(headers.size()));
  for (size_t i = 0; i < headers.size(); ++i) {
    const Header& h = headers[i];
    u32 value = h.value;
    const u32 form = xex::KeyForm(h.key);
    if (form != xex::kFormValue && form != xex::kFormValueWord) {
      out.resize(RoundUp(out.size(), 4), 0);
      value = static_cast<u32>(out.size());
      out.insert(out.end(), h.data.begin(), h.data.end());
    }
    StoreBE<u32>(out.data() + xex::kDirectoryOffset + 8 * i, h.key);
    StoreBE<u32>(out.data() + xex::kDirectoryOffset + 8 * i + 4, value);
  }
  out.resize(RoundUp(out.size(), 8), 0);
  const u32 security = static_cast<u32>(out.size());
  out.resize(out.size() + xex::kSecurityPageDescriptors + xex::kPageDescriptorSize * pages.size(), 0);
  StoreBE<u32>(out.data() + xex::kSecurityInfoOffset, security);
  u8* s = out.data() + security;
  StoreBE<u32>(s, static_cast<u32>(xex::kSecurityPageDescriptors + xex::kPageDescriptorSize * pages.size()));
  StoreBE<u32>(s + xex::kSecurityImageSize, static_cast<u32>(image.size()));
  StoreBE<u32>(s + xex::kSecurityLoadAddress, base_address);
  StoreBE<u32>(s + xex::kSecurityExportTable, export_table_address);
  StoreBE<u32>(s + xex::kSecurityPageDescriptorCount, static_cast<u32>(pages.size()));
  for (size_t i = 0; i < pages.size(); ++i) {
    StoreBE<u32>(s + xex::kSecurityPageDescriptors + xex::kPageDescriptorSize * i,
                 pages[i].second << 4 | (pages[i].first & 0xF));
  }
  out.resize(RoundUp(out.size(), 16), 0);
  StoreBE<u32>(out.data() + xex::kHeaderLengthOffset, static_cast<u32>(out.size()));

  if (compression == kBasic) {
    size_t at = 0;
    for (auto [data, zeros] : blocks) {
      out.insert(out.end(), image.begin() + at, image.begin() + at + data);
      at += data + zeros;
    }
  } else {
    out.insert(out.end(), image.begin(), image.end());
  }
  return out;
}

}  // namespace kiv::host
