// What the title's executable module gives the kernel state and the XAM module: the title process
// fields, the workspace size, the kernel variables naming the executable, and the achievements.
#include <system_error>

#include "kernel/title_runtime.h"

namespace kiv::kernel {

std::optional<std::filesystem::path> TitleState::FindMetadataFile(std::string_view name) const {
  // The host file system, not the title's: metadata sits beside the title's files.
  const auto exists = [](const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
  };
  if (!metadata_folder_.empty()) {
    std::filesystem::path path = metadata_folder_ / name;
    if (exists(path)) return path;
    return std::nullopt;
  }
  const std::filesystem::path game = game_folder_.has_filename() ? game_folder_ : game_folder_.parent_path();
  const std::filesystem::path candidates[] = {
      game / "metadata" / name,
      game.parent_path() / "metadata" / name,
      game / name,
  };
  for (const std::filesystem::path& path : candidates) {
    if (exists(path)) return path;
  }
  return std::nullopt;
}

void TitleState::LoadAchievementMetadata() {}

}  // namespace kiv::kernel
