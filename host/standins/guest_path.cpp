/*
 * Turns a guest path into a device and a clean list of components, by text alone. ParseGuestPath
 * replaces a leading link with its target, pass after pass, until the path starts with a
 * backslash; the device lookup then takes the front and AppendGuestComponents splits the rest.
 */
#include "host/standins/guest_path.h"

#include "host/standins/file_status.h"

namespace kiv::host {
namespace {

constexpr int kMaxLinkDepth = 8;

Error InvalidName(std::string_view why) { return FileError(2, std::string(why), kStatusObjectNameInvalid); }

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

// Entries already in the list count as parents that ".." may remove. On an error the list keeps
// the changes made so far.
std::expected<void, Error> AppendGuestComponents(std::vector<std::string>& components, std::string_view relative) {
  if (relative.find('\0') != std::string_view::npos) return std::unexpected(InvalidName("the path holds a NUL byte"));
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = start;
    while (end < relative.size() && !IsSeparator(relative[end])) ++end;
    const std::string_view name = relative.substr(start, end - start);
    if (name.size() > kMaxGuestNameLength) return std::unexpected(InvalidName("a path component is too long"));
    if (name == "..") {
      if (components.empty()) return std::unexpected(InvalidName("the path leaves its root"));
      components.pop_back();
    } else if (!name.empty() && name != ".") {
      components.emplace_back(name);
    }
    start = end + 1;
  }
  return {};
}

std::expected<GuestPath, Error> ParseGuestPath(
    std::string_view path, const std::function<std::optional<DeviceMatch>(std::string_view)>& find_device,
    const std::function<std::optional<std::string>(std::string_view)>& resolve_link) {
  if (path.size() > kMaxGuestPathLength) return std::unexpected(InvalidName("the path is too long"));
  if (path.find('\0') != std::string_view::npos) return std::unexpected(InvalidName("the path holds a NUL byte"));
  std::string text(path);
  // Each pass follows one link or finishes, so nine passes allow eight links and a device; links
  // that form a loop end in the error below.
  for (int depth = 0; depth <= kMaxLinkDepth; ++depth) {
    std::string_view view = text;
    if (view.starts_with("\\??\\")) view.remove_prefix(4);
    if (view.starts_with('\\')) {
      auto device = find_device(view);
      if (!device) return std::unexpected(FileError(10, "no device is mounted at " + std::string(view), kStatusObjectPathNotFound));
      GuestPath parsed{std::move(device->device), {}};
      // The length that find_device answers must not exceed the view's size, or substr throws.
      if (auto appended = AppendGuestComponents(parsed.components, view.substr(device->length)); !appended) {
        return std::unexpected(appended.error());
      }
      return parsed;
    }
    // A link name ends its first component with a colon ("game:", "d:"); anything else, such as a
    // host path ("/etc/passwd") or a bare relative name, names no device.
    std::size_t end = 0;
    while (end < view.size() && !IsSeparator(view[end])) ++end;
    const std::string_view first = view.substr(0, end);
    // The colon must be the only one and come last, after at least one character: "game:" passes,
    // while ":" and "a:b:" do not.
    if (first.size() < 2 || !first.ends_with(':') || first.find(':') != first.size() - 1) {
      return std::unexpected(InvalidName("the path names no device"));
    }
    auto target = resolve_link(first);
    if (!target) return std::unexpected(FileError(10, "no link named " + std::string(first), kStatusObjectPathNotFound));
    // Copied because view points into text, which the next statement replaces.
    std::string rest(view.substr(end));
    text = std::move(*target);
    if (!rest.empty()) {
      if (!text.ends_with('\\')) text += '\\';
      // Skips the separator that rest starts with: "game:\a" with the target "\Device\Cdrom0"
      // gives "\Device\Cdrom0\a", with one backslash even if the target ends in its own.
      text.append(rest, 1, std::string::npos);
    }
    // Checked on each pass, since a link's target can be longer than its name.
    if (text.size() > kMaxGuestPathLength) return std::unexpected(InvalidName("the path is too long"));
  }
  return std::unexpected(InvalidName("the path's links nest too deep"));
}

std::string FormatGuestPath(std::string_view device, const std::vector<std::string>& components) {
  std::string out(device);
  for (const auto& name : components) {
    out += '\\';
    out += name;
  }
  return out;
}

}  // namespace kiv::host
