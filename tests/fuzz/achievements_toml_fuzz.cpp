// The achievements metadata file: any text parses or is refused with a code-2 error, and every icon
// it accepts lies inside the folder the file was found in.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "host/standins/achievement_metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path folder = "/metadata/title";
  auto entries = kiv::host::ParseAchievementMetadata(std::string_view(reinterpret_cast<const char*>(data), size), folder);
  if (!entries) {
    if (entries.error().code != 2) std::abort();
    return 0;
  }
  for (const auto& entry : *entries) {
    if (!entry.icon) continue;
    auto relative = entry.icon->lexically_relative(folder);
    if (relative.empty() || *relative.begin() == "..") {
      std::fprintf(stderr, "achievements_toml_fuzz: icon %s escapes the folder\n", entry.icon->c_str());
      std::abort();
    }
  }
  return 0;
}
