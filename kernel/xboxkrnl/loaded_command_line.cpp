/*
 * Puts the image's file name in quotes and appends the arguments unchanged, reserving once for the
 * longest form: two quotes and a space, hence the 3.
 */
#include "kernel/xboxkrnl/loaded_command_line.h"

#include "base/string/path.h"

namespace kiv::kernel::xboxkrnl {

std::string BuildLoadedCommandLine(std::string_view image_path, std::string_view arguments) {
  const std::string_view name = string::utf8_find_name_from_path(image_path, string::kGuestSeparator);
  std::string text;
  text.reserve(name.size() + 3 + arguments.size());
  text.push_back('"');
  text.append(name);
  text.push_back('"');
  if (!arguments.empty()) {
    text.push_back(' ');
    text.append(arguments);
  }
  return text;
}

}  // namespace kiv::kernel::xboxkrnl
