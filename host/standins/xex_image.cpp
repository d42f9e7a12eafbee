#include "host/standins/xex_image.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/endian.h"
#include "host/standins/xex_format.h"

namespace kiv::host {
namespace {

using filesystem::IXEXImage;
using filesystem::XEXDataInfo;
using filesystem::XEXImportLibrary;
using filesystem::XEXLoaderInfo;

std::unexpected<Error> Malformed(std::string_view what) {
  return std::unexpected(Error(2, fmt::format("malformed XEX image: {}", what)));
}
std::unexpected<Error> Unsupported(std::string_view what) {
  return std::unexpected(Error(6, fmt::format("unsupported XEX image: {}", what)));
}

// Whether [offset, offset + size) lies inside a span of `total` bytes; sums in 64 bits.
constexpr bool Fits(u64 offset, u64 size, u64 total) noexcept { return offset <= total && size <= total - offset; }

struct DirectoryEntry {
  u32 key;
  u32 value;
  u32 data_offset;  // where the datum's bytes stand in the header
  u32 data_size;
};

class XEXImage final : public IXEXImage {
 public:
  static std::expected<std::unique_ptr<IXEXImage>, Error> Open(std::span<const u8> bytes);

  const u8* GetHeader() const override { return header_.data(); }
  XEXDataInfo GetDataInfo() const override { return {header_.data(), static_cast<u32>(header_.size())}; }
  std::optional<u32> GetOptHeaderValue(u32 key) const override {
    const DirectoryEntry* entry = Find(key);
    return entry ? std::optional<u32>(entry->value) : std::nullopt;
  }
  const XEXLoaderInfo& GetLoaderInfo() const override { return loader_info_; }
  std::span<const XEXImportLibrary> GetImportLibraries() const override { return import_libraries_; }
  bool IsPatch() const override { return (module_flags_ & xex::kModulePatchFlags) != 0; }
  u8 GetKeyKind() const override { return 0; }
  std::expected<void, Error> Decode(std::span<const u8> file, std::span<u8> out) const override;
  std::expected<std::unique_ptr<IXEXImage>, Error> PatchHeaders(const IXEXImage&) const override {
    return Unsupported("delta patches");
  }
  std::expected<void, Error> ApplyDelta(const IXEXImage&, std::span<u8>) const override {
    return Unsupported("delta patches");
  }
  const u8* FindOptHeader(u32 key) const override {
    const DirectoryEntry* entry = Find(key);
    return entry ? header_.data() + entry->data_offset : nullptr;
  }
  std::span<const u32> GetAlternateTitleIDs() const override { return alternate_title_ids_; }

 private:
  const DirectoryEntry* Find(u32 key) const noexcept {
    for (const DirectoryEntry& entry : directory_) {
      if (entry.key == key) return &entry;
    }
    return nullptr;
  }
  u32 Word(u64 offset) const noexcept { return LoadBE<u32>(header_.data() + offset); }
  std::expected<void, Error> ReadDirectory();
  std::expected<void, Error> ReadSecurityInfo();
  std::expected<void, Error> ReadImportLibraries();
  std::expected<void, Error> ReadFileFormat();

  std::vector<u8> header_;
  u32 module_flags_ = 0;
  std::vector<DirectoryEntry> directory_;
  XEXLoaderInfo loader_info_;
  std::vector<XEXImportLibrary> import_libraries_;
  std::vector<u32> alternate_title_ids_;
  u16 encryption_ = 0;
  u16 compression_ = 0;
  bool has_file_format_ = false;
};

std::expected<std::unique_ptr<IXEXImage>, Error> XEXImage::Open(std::span<const u8> bytes) {
  if (bytes.size() < xex::kDirectoryOffset) {
    return Malformed("shorter than its fixed header");
  }
  const u32 magic = LoadBE<u32>(bytes.data());
  if (magic == xex::kMagicXEX1) {
    return Unsupported("XEX1 format");
  }
  if (magic != xex::kMagicXEX2) {
    return Malformed(fmt::format("magic {:08X} is not XEX2", magic));
  }
  const u32 header_length = LoadBE<u32>(bytes.data() + xex::kHeaderLengthOffset);
  if (header_length < xex::kDirectoryOffset || header_length > bytes.size()) {
    return Malformed(fmt::format("header length {:#x} outside the file of {:#x} bytes", header_length, bytes.size()));
  }
  auto image = std::make_unique<XEXImage>();
  image->header_.assign(bytes.begin(), bytes.begin() + header_length);
  image->module_flags_ = image->Word(xex::kModuleFlagsOffset);
  for (auto step : {&XEXImage::ReadDirectory, &XEXImage::ReadSecurityInfo, &XEXImage::ReadFileFormat,
                    &XEXImage::ReadImportLibraries}) {
    if (auto result = (image.get()->*step)(); !result) {
      return std::unexpected(std::move(result.error()));
    }
  }
  return image;
}

std::expected<void, Error> XEXImage::ReadDirectory() {
  const u64 size = header_.size();
  const u32 count = Word(xex::kDirectoryCountOffset);
  if (!Fits(xex::kDirectoryOffset, u64{count} * xex::kDirectoryEntrySize, size)) {
    return Malformed(fmt::format("{} optional headers overrun the header", count));
  }
  directory_.reserve(count);
  for (u32 i = 0; i < count; ++i) {
    const u64 at = xex::kDirectoryOffset + u64{i} * xex::kDirectoryEntrySize;
    DirectoryEntry entry{Word(at), Word(at + 4), static_cast<u32>(at + 4), 4};
    const u32 form = xex::KeyForm(entry.key);
    if (form != xex::kFormValue && form != xex::kFormValueWord) {
      if (!Fits(entry.value, 4, size)) {
        return Malformed(fmt::format("optional header {:08X} at {:#x} lies outside the header", entry.key, entry.value));
      }
      const u64 data_size = form == xex::kFormSized ? u64{Word(entry.value)} : u64{form} * 4;
      if (data_size < 4 || !Fits(entry.value, data_size, size)) {
        return Malformed(fmt::format("optional header {:08X} of {:#x} bytes overruns the header", entry.key, data_size));
      }
      entry.data_offset = entry.value;
      entry.data_size = static_cast<u32>(data_size);
    }
    directory_.push_back(entry);
  }
  return {};
}

std::expected<void, Error> XEXImage::ReadSecurityInfo() {
  const u64 size = header_.size();
  const u32 security = Word(xex::kSecurityInfoOffset);
  if (!Fits(security, xex::kSecurityPageDescriptors, size)) {
    return Malformed(fmt::format("security information at {:#x} lies outside the header", security));
  }
  loader_info_.image_size = Word(u64{security} + xex::kSecurityImageSize);
  loader_info_.load_address = Word(u64{security} + xex::kSecurityLoadAddress);
  loader_info_.export_table_address = Word(u64{security} + xex::kSecurityExportTable);
  const u32 pages = Word(u64{security} + xex::kSecurityPageDescriptorCount);
  const u64 table = u64{security} + xex::kSecurityPageDescriptors;
  if (!Fits(table, u64{pages} * xex::kPageDescriptorSize, size)) {
    return Malformed(fmt::format("{} page descriptors overrun the header", pages));
  }
  loader_info_.page_descriptors.reserve(pages);
  for (u32 i = 0; i < pages; ++i) {
    const u32 info = Word(table + u64{i} * xex::kPageDescriptorSize);
    loader_info_.page_descriptors.push_back({info & 0xF, info >> 4});
  }
  return {};
}

std::expected<void, Error> XEXImage::ReadFileFormat() {
  if (const DirectoryEntry* format = Find(xex::kKeyFileFormatInfo)) {
    if (format->data_size < xex::kFormatBasicBlocks) {
      return Malformed("file format information shorter than 8 bytes");
    }
    has_file_format_ = true;
    encryption_ = LoadBE<u16>(header_.data() + format->data_offset + xex::kFormatEncryption);
    compression_ = LoadBE<u16>(header_.data() + format->data_offset + xex::kFormatCompression);
  }
  if (const DirectoryEntry* titles = Find(xex::kKeyAlternateTitleIDs)) {
    for (u64 at = 4; at + 4 <= titles->data_size; at += 4) {
      alternate_title_ids_.push_back(Word(titles->data_offset + at));
    }
  }
  return {};
}

std::expected<void, Error> XEXImage::ReadImportLibraries() {
  const DirectoryEntry* imports = Find(xex::kKeyImportLibraries);
  if (imports == nullptr) {
    return {};
  }
  const u64 base = imports->data_offset;
  const u64 end = base + imports->data_size;
  if (imports->data_size < xex::kImportsStringTable) {
    return Malformed("import-library header shorter than 12 bytes");
  }
  const u32 table_size = Word(base + xex::kImportsStringTableSize);
  const u32 library_count = Word(base + xex::kImportsLibraryCount);
  const u64 table = base + xex::kImportsStringTable;
  if (!Fits(table, table_size, end)) {
    return Malformed("import-library names overrun their header");
  }
  // Names are zero-terminated and padded with zeros to four bytes; runs of zeros separate them.
  std::vector<std::string> names;
  for (u64 at = table; at < table + table_size;) {
    if (header_[at] == 0) {
      ++at;
      continue;
    }
    u64 stop = at;
    while (stop < table + table_size && header_[stop] != 0) ++stop;
    names.emplace_back(reinterpret_cast<const char*>(header_.data() + at), stop - at);
    at = stop;
  }
  u64 at = table + table_size;
  for (u32 i = 0; i < library_count; ++i) {
    if (!Fits(at, xex::kLibraryRecords, end)) {
      return Malformed(fmt::format("import library {} overruns its header", i));
    }
    const u32 library_size = Word(at + xex::kLibrarySize);
    const u16 name_index = LoadBE<u16>(header_.data() + at + xex::kLibraryNameIndex);
    const u16 records = LoadBE<u16>(header_.data() + at + xex::kLibraryRecordCount);
    if (library_size < xex::kLibraryRecords + u64{records} * 4 || !Fits(at, library_size, end)) {
      return Malformed(fmt::format("import library {} of {:#x} bytes overruns its header", i, library_size));
    }
    if (name_index >= names.size()) {
      return Malformed(fmt::format("import library {} names string {} of {}", i, name_index, names.size()));
    }
    XEXImportLibrary& library = import_libraries_.emplace_back();
    library.name = names[name_index];
    for (u32 w = 0; w < 3; ++w) library.words[w] = Word(at + xex::kLibraryWords + 4 * w);
    library.import_addresses.reserve(records);
    for (u32 r = 0; r < records; ++r) library.import_addresses.push_back(Word(at + xex::kLibraryRecords + 4 * u64{r}));
    at += library_size;
  }
  return {};
}

std::expected<void, Error> XEXImage::Decode(std::span<const u8> file, std::span<u8> out) const {
  if (!has_file_format_) {
    return Malformed("no file format information");
  }
  if (encryption_ != 0) {
    return Unsupported("encrypted image data");
  }
  if (file.size() < header_.size()) {
    return Malformed("file shorter than its header");
  }
  const std::span<const u8> data = file.subspan(header_.size());
  switch (compression_) {
    case xex::kCompressionNone: {
      const size_t n = std::min(data.size(), out.size());
      std::copy_n(data.begin(), n, out.begin());
      return {};
    }
    case xex::kCompressionBasic: {
      const DirectoryEntry* format = Find(xex::kKeyFileFormatInfo);
      u64 source = 0;
      u64 target = 0;
      for (u64 at = xex::kFormatBasicBlocks; at + 8 <= format->data_size; at += 8) {
        const u32 copy = Word(format->data_offset + at);
        const u32 zeros = Word(format->data_offset + at + 4);
        if (!Fits(source, copy, data.size())) {
          return Malformed(fmt::format("compressed block at {:#x} reads past the end of the file", source));
        }
        if (!Fits(target, u64{copy} + zeros, out.size())) {
          return Malformed(fmt::format("compressed block at {:#x} writes past the image of {:#x} bytes", target, out.size()));
        }
        std::copy_n(data.begin() + source, copy, out.begin() + target);
        std::fill_n(out.begin() + target + copy, zeros, u8{0});
        source += copy;
        target += u64{copy} + zeros;
      }
      return {};
    }
    case xex::kCompressionNormal:
      return Unsupported("normally compressed image data");
    case xex::kCompressionDelta:
      return Unsupported("delta-patched image data");
    default:
      return Unsupported(fmt::format("compression type {}", compression_));
  }
}

template <typename T>
T LoadLE(const u8* p) noexcept {
  static_assert(std::endian::native == std::endian::little);
  T value;
  std::memcpy(&value, p, sizeof(value));
  return value;
}

std::unexpected<Error> MalformedPE(std::string_view what) {
  return std::unexpected(Error(2, fmt::format("malformed PE image: {}", what)));
}

}  // namespace

std::expected<std::unique_ptr<IXEXImage>, Error> OpenXEXImage(std::span<const u8> bytes) {
  return XEXImage::Open(bytes);
}

std::expected<filesystem::PEInfo, Error> ReadPEInfo(std::span<const u8> image) {
  const u64 size = image.size();
  const u8* p = image.data();
  if (size < 0x40 || p[0] != 'M' || p[1] != 'Z') {
    return MalformedPE("no MZ header");
  }
  const u64 nt = LoadLE<u32>(p + 0x3C);
  if (!Fits(nt, 24, size) || std::memcmp(p + nt, "PE\0\0", 4) != 0) {
    return MalformedPE("no PE signature");
  }
  const u16 machine = LoadLE<u16>(p + nt + 4);
  if (machine != xex::kPEMachinePowerPC) {
    return MalformedPE(fmt::format("machine {:#06x} is not PowerPC", machine));
  }
  const u16 section_count = LoadLE<u16>(p + nt + 6);
  const u16 optional_size = LoadLE<u16>(p + nt + 20);
  const u64 optional = nt + 24;
  if (!Fits(optional, optional_size, size) || optional_size < 96 || LoadLE<u16>(p + optional) != xex::kPEOptionalMagic32) {
    return MalformedPE("no 32-bit optional header");
  }
  filesystem::PEInfo info;
  const u32 directories = LoadLE<u32>(p + optional + 92);
  constexpr u32 kExceptionDirectory = 3;
  if (directories > kExceptionDirectory && 96 + 8 * (kExceptionDirectory + 1) <= optional_size) {
    info.exception_directory_rva = LoadLE<u32>(p + optional + 96 + 8 * kExceptionDirectory);
    info.exception_directory_size = LoadLE<u32>(p + optional + 100 + 8 * kExceptionDirectory);
  }
  const u64 sections = optional + optional_size;
  if (!Fits(sections, u64{section_count} * 40, size)) {
    return MalformedPE(fmt::format("{} sections overrun the image", section_count));
  }
  info.sections.reserve(section_count);
  for (u32 i = 0; i < section_count; ++i) {
    const u8* s = p + sections + 40 * u64{i};
    filesystem::PESection& section = info.sections.emplace_back();
    section.name.assign(reinterpret_cast<const char*>(s), strnlen(reinterpret_cast<const char*>(s), 8));
    const u32 virtual_size = LoadLE<u32>(s + 8);
    section.address = LoadLE<u32>(s + 12);
    section.size = virtual_size != 0 ? virtual_size : LoadLE<u32>(s + 16);
    section.characteristics = LoadLE<u32>(s + 36);
  }
  // The decoded image is the PE image as it lies in memory, headers included: all of it is copied.
  info.copy_offset = 0;
  return info;
}

filesystem::OptionalHeaderMatch FindOptionalHeader(std::span<const u8> header, u32 key) noexcept {
  if (header.size() < xex::kDirectoryOffset) {
    return {};
  }
  const u64 fit = (header.size() - xex::kDirectoryOffset) / xex::kDirectoryEntrySize;
  const u64 count = std::min<u64>(LoadBE<u32>(header.data() + xex::kDirectoryCountOffset), fit);
  for (u64 i = 0; i < count; ++i) {
    const u8* entry = header.data() + xex::kDirectoryOffset + i * xex::kDirectoryEntrySize;
    if (LoadBE<u32>(entry) == key) {
      return {static_cast<u32>(i), LoadBE<u32>(entry + 4), true};
    }
  }
  return {};
}

}  // namespace kiv::host
