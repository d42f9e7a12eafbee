/*
 * Turns TOML text into achievement entries whose optional fields stay empty when the text does not
 * give them, so that a merge can tell "not given" from a value. ParseAchievementMetadata walks the
 * "achievement" array, reads each field through ReadWord or ReadText and passes icons through
 * ResolveIconPath. The first problem ends the parse with an error naming its line, and no partial
 * list is returned.
 */
#include "host/standins/achievement_metadata.h"

#include <fmt/format.h>

#include <toml++/toml.h>

#include <limits>

namespace kiv::host {
namespace {

// Code 2 marks content that was refused; the manager uses 1 for a file it cannot read.
Error Refused(const toml::source_region& where, std::string_view reason) {
  return Error{2, fmt::format("achievements line {}: {}", where.begin.line, reason), 0};
}

// A u32 field: absent gives none; present must be an integer in range.
std::expected<std::optional<std::uint32_t>, Error> ReadWord(const toml::table& entry, std::string_view key) {
  const toml::node* node = entry.get(key);
  if (!node) return std::optional<std::uint32_t>{};
  // Only an integer node is read as one: the TOML library's conversion of a float to an integer
  // is undefined for values out of range (1e20).
  const std::optional<std::int64_t> value =
      node->is_integer() ? node->value<std::int64_t>() : std::optional<std::int64_t>{};
  // TOML integers are signed 64-bit, so the range is checked before narrowing: 4294967295 passes,
  // while 4294967296 and -1 are refused.
  if (!value || *value < 0 || *value > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(Refused(node->source(), fmt::format("{} is not a 32-bit unsigned integer", key)));
  return std::optional<std::uint32_t>{static_cast<std::uint32_t>(*value)};
}

std::expected<std::optional<std::string>, Error> ReadText(const toml::table& entry, std::string_view key) {
  const toml::node* node = entry.get(key);
  if (!node) return std::optional<std::string>{};
  // With the type checked here, the value() below is sure to hold a string.
  if (!node->is_string()) return std::unexpected(Refused(node->source(), fmt::format("{} is not a string", key)));
  return std::optional<std::string>{*node->value<std::string>()};
}

}  // namespace

// Works on the path's text alone, so the icon need not exist. "icons/./a.png" becomes
// "icons/a.png" under the folder.
std::optional<std::filesystem::path> ResolveIconPath(const std::filesystem::path& folder, std::string_view icon) {
  std::filesystem::path relative(icon);
  // Joining a folder with a rooted path such as "/a.png" would drop the folder, so rooted paths
  // are refused first.
  if (icon.empty() || relative.has_root_name() || relative.has_root_directory()) return std::nullopt;
  // Any ".." part is refused, even in "a/../b.png", which would end up inside the folder. This
  // must come before lexically_normal, which folds such parts away.
  for (const auto& part : relative)
    if (part == "..") return std::nullopt;
  return (folder / relative).lexically_normal();
}

std::expected<std::vector<AchievementMetadata>, Error> ParseAchievementMetadata(std::string_view text,
                                                                               const std::filesystem::path& folder) {
  toml::table document;
  try {
    document = toml::parse(text);
  } catch (const toml::parse_error& error) {
    return std::unexpected(Refused(error.source(), error.description()));
  }
  std::vector<AchievementMetadata> entries;
  const toml::node* list = document.get("achievement");
  // Text without the key, empty text included, is a valid file with no entries.
  if (!list) return entries;
  const toml::array* array = list->as_array();
  if (!array) return std::unexpected(Refused(list->source(), "achievement is not an array of tables"));
  for (const toml::node& item : *array) {
    const toml::table* entry = item.as_table();
    if (!entry) return std::unexpected(Refused(item.source(), "an achievement is not a table"));
    AchievementMetadata metadata;
    // The result has two levels: the outer one is empty on a bad value, the inner one when the key
    // is absent. Only for the id is absence an error.
    auto id = ReadWord(*entry, "id");
    if (!id) return std::unexpected(id.error());
    if (!*id) return std::unexpected(Refused(entry->source(), "an achievement has no id"));
    metadata.id = **id;
    auto label = ReadText(*entry, "label");
    auto description = ReadText(*entry, "description");
    auto unachieved = ReadText(*entry, "unachieved");
    auto icon = ReadText(*entry, "icon");
    auto image_id = ReadWord(*entry, "image_id");
    auto gamerscore = ReadWord(*entry, "gamerscore");
    auto flags = ReadWord(*entry, "flags");
    // All fields have been read by now, and text errors are reported before number errors: with a
    // bad label and a bad image_id, the label is named.
    for (const auto* text_field : {&label, &description, &unachieved, &icon})
      if (!*text_field) return std::unexpected(text_field->error());
    for (const auto* word_field : {&image_id, &gamerscore, &flags})
      if (!*word_field) return std::unexpected(word_field->error());
    metadata.label = std::move(*label);
    metadata.description = std::move(*description);
    metadata.unachieved_description = std::move(*unachieved);
    if (*icon) {
      metadata.icon = ResolveIconPath(folder, **icon);
      // An icon was given but did not resolve. The key is known to exist here, so get("icon")
      // cannot be null.
      if (!metadata.icon)
        return std::unexpected(Refused(entry->get("icon")->source(),
                                       fmt::format("icon {} is not a path inside the metadata folder", **icon)));
    }
    metadata.image_id = *image_id;
    metadata.gamerscore = *gamerscore;
    metadata.flags = *flags;
    // Repeated ids are not merged here; both entries are returned in file order.
    entries.push_back(std::move(metadata));
  }
  return entries;
}

}  // namespace kiv::host
