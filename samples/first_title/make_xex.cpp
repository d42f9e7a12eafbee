// Writes the first sample title's executable: its code and data sections and its two xboxkrnl.exe
// imports (the XboxKrnlVersion variable and one stub with its call thunk).
//   first_title_xex OUT
#include <cstdio>
#include <fstream>

#include "host/standins/xex_builder.h"
#include "first_title/layout.h"

namespace layout = kiv::samples::first_title;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: first_title_xex OUT\n");
    return 2;
  }
  kiv::host::XexBuilder builder;
  builder.base_address = layout::kImageBase;
  builder.entry_point = layout::kEntry;
  builder.stack_size = 0x40000;
  builder.title_id = 0x4B560001;
  // Guest code the translator read: the main function and the thunk, each a lone blr here.
  std::vector<kiv::u8> code(layout::kCodeSize, 0);
  for (kiv::u32 at : {0u, layout::kStubThunk - layout::kEntry}) {
    code[at] = 0x4E;
    code[at + 1] = 0x80;
    code[at + 2] = 0x00;
    code[at + 3] = 0x20;
  }
  builder.sections.push_back({".text", layout::kCodeRVA, code, 0, 0x60000020});
  builder.sections.push_back({".data", layout::kDataRVA, std::vector<kiv::u8>(layout::kDataSize, 0), 0, 0xC0000040});
  kiv::host::XexImportLibrary kernel{"xboxkrnl.exe"};
  kernel.records.push_back({layout::kVersionSlot, 0, layout::kXboxKrnlVersionOrdinal});
  kernel.records.push_back({layout::kStubSlot, 0, layout::kStubOrdinal});
  kernel.records.push_back({layout::kStubThunk, 1, layout::kStubOrdinal});
  builder.imports.push_back(kernel);

  const std::vector<kiv::u8> bytes = builder.Build();
  std::ofstream out(argv[1], std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "first_title_xex: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
