#pragma once
// The console's path syntax, before any host folder is touched: a device part (a device path such as
// "\Device\Cdrom0", or a link such as "game:" that names one) and the components under the device's
// root. A path never leaves its root: ".." above it, a host-absolute path, a NUL byte or an over-long
// name is refused as an invalid name (0xC0000033).
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/types.h"
#include "kiv/error.h"

namespace kiv::host {

inline constexpr std::size_t kMaxGuestPathLength = 1024;
inline constexpr std::size_t kMaxGuestNameLength = 255;

struct GuestPath {
  std::string device;                   // as the mount table spells it, e.g. "\Device\Cdrom0"
  std::vector<std::string> components;  // no empty, "." or ".." components
};

// Appends the components of `relative` (separated by backslashes or slashes) to `components`: empty
// and "." components are skipped, ".." removes the last one; a ".." with nothing left to remove, a NUL
// byte, or a component longer than kMaxGuestNameLength is an invalid name.
std::expected<void, Error> AppendGuestComponents(std::vector<std::string>& components, std::string_view relative);

// Splits a full guest path. `find_device` answers the mounted device that a backslash-led path starts
// with (its spelling and its length in the path), `resolve_link` the target of a link name such as
// "game:" (links may name other links, up to a fixed depth). An unknown device or link is "path not
// found" (0xC000003A); a path with no device part is an invalid name.
struct DeviceMatch {
  std::string device;
  std::size_t length = 0;
};
std::expected<GuestPath, Error> ParseGuestPath(
    std::string_view path, const std::function<std::optional<DeviceMatch>(std::string_view)>& find_device,
    const std::function<std::optional<std::string>(std::string_view)>& resolve_link);

// The guest spelling of a parsed path: the device, then each component after a backslash.
std::string FormatGuestPath(std::string_view device, const std::vector<std::string>& components);

}  // namespace kiv::host
