#pragma once
// One mounted host folder and the walk from guest components to a host path inside it. Names match
// ignoring case (an exact name first, then a scan of the folder); a host link is followed only while
// its target stays inside the mount's root, otherwise the walk refuses with "access denied"
// (0xC0000022).
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kiv/error.h"

namespace kiv::host {

struct HostMount {
  std::string device;               // "\Device\Cdrom0"
  std::filesystem::path root;       // canonical
  std::filesystem::path overlay;    // canonical mods folder laid over the root, or empty
  std::vector<std::string> hidden;  // names of the root that the title does not see
  bool writable = false;
};

struct HostLocation {
  std::filesystem::path host_path;      // the existing entry, or the parent joined with the new name
  std::vector<std::string> components;  // the guest components as the host spells them
  bool exists = false;
  bool from_overlay = false;
};

// Walks `components` under `root`. A missing last component gives a location that does not exist
// (its parent does); a missing or non-folder earlier one is "path not found".
std::expected<HostLocation, Error> WalkHostFolder(const std::filesystem::path& root,
                                                  const std::vector<std::string>& components);

// The mount's view: the overlay's entry when it has one, then the root's unless it is hidden.
std::expected<HostLocation, Error> ResolveInMount(const HostMount& mount, const std::vector<std::string>& components);

// Whether the root (or overlay) hides the entry at these components.
bool IsHidden(const HostMount& mount, const std::vector<std::string>& components);

// Whether `path` (canonical) is `root` or lies under it.
bool IsInside(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace kiv::host
