// Setting values as a host's settings file gives them: the parse of every setting type and the
// expansion of path placeholders, on any text.
//   input: [setting selector] [text...]; a selector of 0xFF instead makes the text the application
//   folder and resolves the rest after a 0 byte as a path.
// A refused value leaves the staged value as it was; a parsed one renders and parses back to itself;
// a path without "{app.root}" resolves to itself, one with it to the text with each placeholder
// replaced by the application folder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/settings/setting.h"
#include "kernel/settings.h"
#include "support/fuzz_support.h"

namespace kiv {
namespace {

std::vector<SettingBase*> AllSettings() {
  static kernel::KernelSettings kernel_settings;
  std::vector<SettingBase*> all;
  for (SettingOwner* owner : std::initializer_list<SettingOwner*>{
           &kernel::GetTitlePaths(), &kernel::GetRuntimeSettings(), &kernel_settings, &GetPlatformPathsOwner()}) {
    for (SettingBase* setting : owner->GetSettings()) all.push_back(setting);
  }
  return all;
}

void CheckParse(SettingBase& setting, std::string_view text) {
  const std::string before = setting.RenderValue();
  if (!setting.Parse(text)) {
    // Any type may refuse: some string settings check their form (the XeKeys keys take 32 hex digits).
    fuzz::Check(setting.RenderValue() == before, "a refused value changed the staged value");
    return;
  }
  const std::string rendered = setting.RenderValue();
  fuzz::Check(setting.Parse(rendered), "a rendered value does not parse");
  fuzz::Check(setting.RenderValue() == rendered, "a rendered value parses to another value");
}

// The placeholder replaced left to right; it cannot overlap itself, so this is the one answer.
std::string Expand(std::string_view text, std::string_view root) {
  static constexpr std::string_view kAppRoot = "{app.root}";
  std::string out;
  for (size_t at; (at = text.find(kAppRoot)) != std::string_view::npos; text.remove_prefix(at + kAppRoot.size())) {
    out.append(text.substr(0, at)).append(root);
  }
  return out.append(text);
}

void CheckResolve(std::string_view root, std::string_view text) {
  Setting<std::filesystem::path>& app_root = *GetPathSettings()[0];
  app_root.Parse(root);
  app_root.Commit();
  const std::filesystem::path path(std::u8string(text.begin(), text.end()));
  const std::string resolved = detail::RenderSetting(detail::ResolveSettingPath(path));
  if (text.find("{app.root}") == std::string_view::npos) {
    fuzz::Check(resolved == text, "a path without placeholders changed");
  } else if (!root.empty()) {
    fuzz::Check(resolved == Expand(text, root), "the placeholders were not each replaced by the folder");
  }
}

}  // namespace
}  // namespace kiv

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kiv;
  static const std::vector<SettingBase*> settings = (fuzz::SilenceLog(), AllSettings());
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] == 0xFF) {
    const size_t split = text.find('\0');
    if (split == std::string_view::npos) return 0;
    CheckResolve(text.substr(0, split), text.substr(split + 1));
    return 0;
  }
  CheckParse(*settings[data[0] % settings.size()], text);
  return 0;
}
