#pragma once
// "achievements.toml": a title's achievement texts and icons beside its game data. Each
// [[achievement]] table names an achievement by `id` and may give `label`, `description`,
// `unachieved`, `icon` (a path relative to the file's folder), `image_id`, `gamerscore` and `flags`.
// An icon path that is absolute or leaves the folder is refused.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/error.h"

namespace kiv::host {

struct AchievementMetadata {
  std::uint32_t id = 0;
  std::optional<std::string> label;
  std::optional<std::string> description;
  std::optional<std::string> unachieved_description;
  std::optional<std::filesystem::path> icon;  // inside the metadata folder
  std::optional<std::uint32_t> image_id;
  std::optional<std::uint32_t> gamerscore;
  std::optional<std::uint32_t> flags;
};

// Parses the file's text; `folder` is where it was found. Errors: code 2 with the place and reason.
std::expected<std::vector<AchievementMetadata>, Error> ParseAchievementMetadata(std::string_view text,
                                                                               const std::filesystem::path& folder);

// The icon path of an entry when it stays inside `folder` (relative, no "..", no root), else none.
std::optional<std::filesystem::path> ResolveIconPath(const std::filesystem::path& folder, std::string_view icon);

}  // namespace kiv::host
