#pragma once
// A title executable for tests that load or launch a title from its game folder: an XEX at
// 0x82000000 whose entry is the start of a translated image over it, so the image's first mapping
// runs as the main thread (or any thread a test starts there).
#include <filesystem>
#include <fstream>
#include <vector>

#include "base/types.h"
#include "host/standins/xex_builder.h"
#include "ppc/image.h"

namespace kiv::test {

inline constexpr u32 kTitleImageBase = 0x82000000;
inline constexpr u32 kTitleEntry = 0x82001000;

inline host::XexBuilder TitleExecutable() {
  host::XexBuilder builder;
  builder.entry_point = kTitleEntry;
  builder.sections.push_back({".text", kTitleEntry - kTitleImageBase, std::vector<u8>(0x100, 0x60), 0, 0x60000020});
  return builder;
}

// Translated code from the image base to past the entry; `mappings` ends with a null entry.
inline ppc::PPCImage TitleImage(const ppc::PPCFunctionMapping* mappings) {
  ppc::PPCImage image;
  image.code_start = kTitleImageBase;
  image.code_size = 0x2000;
  image.image_start = kTitleImageBase;
  image.image_size = 0x10000;
  image.mappings = mappings;
  return image;
}

inline void WriteGameFile(const std::filesystem::path& path, const std::vector<u8>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace kiv::test
