/*
 * Keeps a 16-byte key in two copies: Parse fills the staged one and Commit makes it live, so
 * GetValue returns the old key until Commit runs. RenderValue shows the staged key, which can
 * differ from the live one. One mutex guards both copies.
 */
#include "kernel/key_setting.h"

#include <fmt/format.h>

namespace kiv::kernel {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Render(const Key16& key) {
  std::string text;
  for (u8 b : key) text += fmt::format("{:02x}", b);
  return text;
}

}  // namespace

KeySetting::KeySetting(SettingOwner& owner, std::string_view key, const Key16& default_value, std::string_view help)
    : SettingBase(owner, key, SettingType::kString, help),
      default_(default_value),
      staged_(default_value),
      live_(default_value) {}

bool KeySetting::ParseKey(std::string_view text, Key16& out) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // Counted after the blanks are trimmed; a blank inside the text fails later as a non-digit.
  if (text.size() != 32) return false;
  Key16 key{};
  for (size_t i = 0; i < 16; ++i) {
    int hi = HexDigit(text[2 * i]);
    int lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // The first digit is the high half: "a7" gives 10 << 4 | 7 = 0xA7.
    key[i] = static_cast<u8>(hi << 4 | lo);
  }
  // Written only after all digits passed, so refused text leaves the caller's key unchanged.
  out = key;
  return true;
}

bool KeySetting::Parse(std::string_view text) {
  Key16 parsed;
  if (!ParseKey(text, parsed)) return false;
  std::lock_guard lock(mutex_);
  staged_ = parsed;
  return true;
}

void KeySetting::Commit() {
  std::lock_guard lock(mutex_);
  live_ = staged_;
}

std::string KeySetting::RenderValue() const {
  std::lock_guard lock(mutex_);
  return Render(staged_);
}

std::string KeySetting::RenderDefault() const { return Render(default_); }

Key16 KeySetting::GetValue() const {
  std::lock_guard lock(mutex_);
  return live_;
}

}  // namespace kiv::kernel
