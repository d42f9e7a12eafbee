/*
 * Turns a list of guest names into a host path by descending one folder at a time. ResolveInMount
 * walks the overlay first and falls back to the root. Each walk asks FindEntry for the host's
 * spelling of a name and IsInside whether a link's target still lies under the folder the walk
 * began in. IsHidden is applied only to what the root yields, so an overlay entry shows even when
 * its name is hidden.
 */
#include "host/standins/host_mount.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/string/case_fold.h"
#include "host/standins/file_status.h"

namespace kiv::host {
namespace fs = std::filesystem;

// Compares whole path elements, not characters, so /mnt/disc2 is not inside /mnt/disc.
bool IsInside(const fs::path& root, const fs::path& path) {
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator of the root
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

namespace {

// The entry of `folder` named `name` ignoring case: the exact name when it exists, else the first
// entry of the folder in listing order that matches.
std::optional<std::string> FindEntry(const fs::path& folder, const std::string& name) {
  // lstat finds a link even when its target is missing, which leaves the decision about links to
  // the caller.
  struct stat st;
  if (::lstat((folder / name).c_str(), &st) == 0) return name;
  std::error_code ec;
  // A folder that cannot be listed ends the loop at once and looks the same as one without the
  // name.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string entry = it->path().filename().string();
    if (string::utf8_equal_case(entry, name)) return entry;
  }
  return std::nullopt;
}

}  // namespace

std::expected<HostLocation, Error> WalkHostFolder(const fs::path& root, const std::vector<std::string>& components) {
  HostLocation location{root, {}, true, false};
  for (std::size_t i = 0; i < components.size(); ++i) {
    const bool last = i + 1 == components.size();
    auto entry = FindEntry(location.host_path, components[i]);
    if (!entry) {
      if (!last) return std::unexpected(FileError(10, "no folder " + components[i], kStatusObjectPathNotFound));
      // The guest's own spelling is kept here, since the host has no entry to take one from.
      location.host_path /= components[i];
      location.components.push_back(components[i]);
      location.exists = false;
      return location;
    }
    fs::path next = location.host_path / *entry;
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0) return std::unexpected(HostError(errno, "lstat"));
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      fs::path target = fs::canonical(next, ec);
      if (ec) {
        // A dangling link: nothing to open, and nothing may be created through it.
        return std::unexpected(FileError(10, "the link " + *entry + " names nothing", kStatusObjectNameNotFound));
      }
      if (!IsInside(root, target)) {
        return std::unexpected(FileError(1, "the link " + *entry + " leads out of the mount", kStatusAccessDenied));
      }
      next = std::move(target);
      // st still describes the link itself, so it is refreshed for the folder test below.
      if (::stat(next.c_str(), &st) != 0) return std::unexpected(HostError(errno, "stat"));
    }
    if (!last && !S_ISDIR(st.st_mode)) {
      return std::unexpected(FileError(10, *entry + " is not a folder", kStatusObjectPathNotFound));
    }
    location.host_path = std::move(next);
    // For a link this records the link's own name, not its target's, so IsHidden matches the names
    // seen in the mount.
    location.components.push_back(std::move(*entry));
  }
  return location;
}

bool IsHidden(const HostMount& mount, const std::vector<std::string>& components) {
  if (components.empty() || mount.hidden.empty()) return false;
  std::string relative;
  for (const auto& name : components) {
    if (!relative.empty()) relative += '\\';
    relative += name;
  }
  for (const auto& hidden : mount.hidden) {
    if (string::utf8_equal_case(hidden, relative) || string::utf8_equal_case(hidden, components.back())) return true;
  }
  return false;
}

std::expected<HostLocation, Error> ResolveInMount(const HostMount& mount, const std::vector<std::string>& components) {
  if (!mount.overlay.empty() && !components.empty()) {
    auto over = WalkHostFolder(mount.overlay, components);
    // A failed overlay walk is dropped, not returned: the root may still have the entry.
    if (over && over->exists) {
      over->from_overlay = true;
      return over;
    }
  }
  auto location = WalkHostFolder(mount.root, components);
  if (location && location->exists && IsHidden(mount, location->components)) location->exists = false;
  return location;
}

}  // namespace kiv::host
