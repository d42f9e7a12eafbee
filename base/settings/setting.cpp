/*
 * Converts settings between text and typed values, and holds the platform's own path settings.
 * Setting<T>::Parse stages what ParseSetting yields, and the render methods go through
 * RenderSetting. ResolveSettingPath depends on the live value of the first path setting, which is
 * built together with its owner on first use.
 */
#include "base/settings/setting.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <system_error>

namespace kiv {
namespace detail {
namespace {

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// Falls back to the working directory when the link cannot be read; the result is empty if that
// fails too.
std::filesystem::path ExecutableFolder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path(ec) : exe.parent_path();
}

}  // namespace

bool ParseSetting(std::string_view text, bool& out) {
  text = Trim(text);
  for (std::string_view yes : {"true", "1", "yes", "on"}) {
    if (EqualsNoCase(text, yes)) return out = true, true;
  }
  for (std::string_view no : {"false", "0", "no", "off"}) {
    if (EqualsNoCase(text, no)) return out = false, true;
  }
  return false;
}

// Accepts decimal or 0x-prefixed hex: " 0x1F " gives 31. A sign, trailing characters or a value
// above 0xFFFFFFFF fail and leave `out` untouched.
bool ParseSetting(std::string_view text, u32& out) {
  text = Trim(text);
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty()) return false;
  u32 value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  out = value;
  return true;
}

// Text is kept exactly, surrounding spaces included, and never rejected.
bool ParseSetting(std::string_view text, std::string& out) {
  out.assign(text);
  return true;
}

bool ParseSetting(std::string_view text, std::filesystem::path& out) {
  // Going through u8string makes the bytes count as UTF-8, matching RenderSetting.
  out = std::filesystem::path(std::u8string(text.begin(), text.end()));
  return true;
}

std::string RenderSetting(bool value) { return value ? "true" : "false"; }
std::string RenderSetting(u32 value) { return std::to_string(value); }
std::string RenderSetting(const std::string& value) { return value; }
std::string RenderSetting(const std::filesystem::path& value) {
  auto text = value.u8string();
  return std::string(text.begin(), text.end());
}

// With a root of /opt/app, "{app.root}/data" becomes "/opt/app/data". A path without the
// placeholder returns before any setting is read.
std::filesystem::path ResolveSettingPath(const std::filesystem::path& path) {
  static constexpr std::string_view kAppRoot = "{app.root}";
  std::string text = RenderSetting(path);
  auto at = text.find(kAppRoot);
  if (at == std::string::npos) return path;
  std::filesystem::path root = GetPathSettings()[0]->GetValue();
  if (root.empty()) root = ExecutableFolder();
  std::string expanded = RenderSetting(root);
  do {
    text.replace(at, kAppRoot.size(), expanded);
    // Resumes after the inserted text, so a root that itself contains the placeholder cannot loop
    // forever.
    at = text.find(kAppRoot, at + expanded.size());
  } while (at != std::string::npos);
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace detail

namespace {

// Member order matters: each setting registers with the already built base, and `list` must keep
// app_root at index 0 for ResolveSettingPath.
struct PlatformPaths final : SettingOwner {
  PlatformPaths() : SettingOwner("platform") {}
  Setting<std::filesystem::path> app_root{*this, "app_root", {}, "Application folder, empty for the executable's"};
  Setting<std::filesystem::path> data_root{*this, "data_root", "{app.root}/data", "Platform data folder"};
  Setting<std::filesystem::path>* const list[2] = {&app_root, &data_root};
};

PlatformPaths& Paths() {
  static PlatformPaths paths;
  return paths;
}

}  // namespace

std::span<Setting<std::filesystem::path>* const> GetPathSettings() { return Paths().list; }
SettingOwner& GetPlatformPathsOwner() { return Paths(); }

}  // namespace kiv
