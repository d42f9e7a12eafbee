// Writes the first sample title's executable: its code and data sections (with the hand-over's debug
// formats), the render client's section, and its xboxkrnl.exe imports (the XboxKrnlVersion
// variable, one stub, and the hand-over's and the render client's functions, each function with its
// value slot and its call thunk).
//   first_title_xex OUT
#include <cstdio>
#include <cstring>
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
  // Guest code the translator read: the main function, the worker and the thunks, each a lone blr
  // here (a thunk's first word becomes its import record).
  std::vector<kiv::u8> code(layout::kCodeSize, 0);
  std::vector<kiv::u32> functions = {layout::kEntry, layout::kStubThunk, layout::kWorker, layout::kRenderCallback};
  for (unsigned i = 0; i < layout::kHandOverImportCount; ++i) {
    functions.push_back(layout::ThunkOf(static_cast<layout::HandOverImport>(i)));
  }
  for (const layout::RenderClientImport& import : layout::kRenderClientImports) functions.push_back(import.thunk);
  for (kiv::u32 function : functions) {
    const kiv::u32 at = function - layout::kEntry;
    code[at] = 0x4E;
    code[at + 1] = 0x80;
    code[at + 2] = 0x00;
    code[at + 3] = 0x20;
  }
  builder.sections.push_back({".text", layout::kCodeRVA, code, 0, 0x60000020});
  std::vector<kiv::u8> data(layout::kDataSize, 0);
  std::memcpy(&data[layout::kWorkerFormat - layout::kResult], layout::kWorkerFormatText, sizeof(layout::kWorkerFormatText));
  std::memcpy(&data[layout::kMainFormat - layout::kResult], layout::kMainFormatText, sizeof(layout::kMainFormatText));
  builder.sections.push_back({".data", layout::kDataRVA, data, 0, 0xC0000040});
  builder.sections.push_back({".audio", layout::kAudioRVA, std::vector<kiv::u8>(layout::kAudioSize, 0), 0, 0xC0000040});
  kiv::host::XexImportLibrary kernel{"xboxkrnl.exe"};
  kernel.records.push_back({layout::kVersionSlot, 0, layout::kXboxKrnlVersionOrdinal});
  kernel.records.push_back({layout::kStubSlot, 0, layout::kStubOrdinal});
  kernel.records.push_back({layout::kStubThunk, 1, layout::kStubOrdinal});
  for (unsigned i = 0; i < layout::kHandOverImportCount; ++i) {
    const auto import = static_cast<layout::HandOverImport>(i);
    kernel.records.push_back({layout::SlotOf(import), 0, layout::kHandOverOrdinals[i]});
    kernel.records.push_back({layout::ThunkOf(import), 1, layout::kHandOverOrdinals[i]});
  }
  for (const layout::RenderClientImport& import : layout::kRenderClientImports) {
    kernel.records.push_back({import.slot, 0, import.ordinal});
    kernel.records.push_back({import.thunk, 1, import.ordinal});
  }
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
