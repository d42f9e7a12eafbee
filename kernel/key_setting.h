#pragma once
// A setting that holds a 16-byte key, written as 32 hex digits; any other text is refused. The value
// is key material: nothing in the module logs it.
#include <array>
#include <mutex>
#include <string>
#include <string_view>

#include "base/settings/setting.h"
#include "base/types.h"

namespace kiv::kernel {

using Key16 = std::array<u8, 16>;

class KIV_EXPORT KeySetting final : public SettingBase {
 public:
  KeySetting(SettingOwner& owner, std::string_view key, const Key16& default_value, std::string_view help);

  bool Parse(std::string_view text) override;
  void Commit() override;
  std::string RenderValue() const override;
  std::string RenderDefault() const override;
  void NotifyObservers() override {}

  Key16 GetValue() const;
  const Key16& GetDefault() const noexcept { return default_; }

  // The 16 bytes of 32 hex digits (either case, surrounding blanks allowed), false for other text.
  static bool ParseKey(std::string_view text, Key16& out);

 private:
  const Key16 default_;
  Key16 staged_;
  Key16 live_;
  mutable std::mutex mutex_;
};

}  // namespace kiv::kernel
