#pragma once
// Writes XEX2 images of the kind the file-system stand-in reads: unencrypted, stored plainly or with
// the basic (zero-run) compression, around a PowerPC PE image. Tests and samples describe the module
// (base, entry, sections, imports, exports, resources) and get the file bytes.
#include <optional>
#include <string>
#include <vector>

#include "base/types.h"

namespace kiv::host {

struct XexSection {
  std::string name;
  u32 rva = 0;              // from the image base
  std::vector<u8> bytes;    // the section's initialised bytes
  u32 virtual_size = 0;     // 0: the byte count
  u32 characteristics = 0;  // PE flags: 0x20000000 executable, 0x40000000 readable, 0x80000000 writable
};

// One import record: its type (0 value slot, 1 call thunk) and ordinal, written as the record word at
// the guest address, which the library lists.
struct XexImportRecord {
  u32 address = 0;
  u8 type = 0;
  u16 ordinal = 0;
};

struct XexImportLibrary {
  std::string name;  // "xboxkrnl.exe"
  u32 words[3] = {0, 0x20000000, 0x20000000};
  std::vector<XexImportRecord> records;
};

struct XexResource {
  std::string name;  // at most 8 bytes
  u32 address = 0;
  u32 size = 0;
};

struct XexRawHeader {
  u32 key = 0;
  u32 value = 0;           // for keys of form 0 and 1
  std::vector<u8> data;    // for the other forms: the data, placed in the header
};

class XexBuilder {
 public:
  enum Compression : u16 { kStored = 0, kBasic = 1 };

  u32 module_flags = 0x01;  // bit 0 title, bit 3 DLL, bits 4-6 patch
  u32 base_address = 0x82000000;
  std::optional<u32> entry_point;
  std::optional<u32> stack_size;
  std::optional<u32> title_id;
  u32 export_table_address = 0;
  u32 page_size = 0;  // 0: that of the heap at the base address (4 KiB from 0x90000000, else 64 KiB)
  u16 compression = kStored;
  u16 encryption = 0;  // 1 marks the data encrypted (the reader refuses to decode it)
  std::vector<XexSection> sections;
  std::vector<XexImportLibrary> imports;
  std::vector<XexResource> resources;
  std::vector<u32> alternate_title_ids;
  std::vector<XexRawHeader> extra_headers;
  // Explicit page descriptors {kind, count}; empty: derived from the sections (headers and read-only
  // sections 3, executable 1, writable 2).
  std::vector<std::pair<u32, u32>> page_descriptors;

  // The decoded image: a PE header at offset 0 and the sections at their addresses, with the import
  // record words written; its size is the page-rounded end of the last section.
  std::vector<u8> BuildImage() const;
  // The XEX file.
  std::vector<u8> Build() const;

  u32 EffectivePageSize() const noexcept;
};

}  // namespace kiv::host
