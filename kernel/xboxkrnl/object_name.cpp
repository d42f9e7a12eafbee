/*
 * Turns names handed over by the guest into host strings and decides which are fit for use.
 * GuestAnsiStringToString makes the guest reads; the other functions work on host text.
 * TrimObjectName and DropDosDevicePrefix return views into the caller's characters, so the storage
 * behind them must outlive the result.
 */
#include "kernel/xboxkrnl/object_name.h"

#include "kernel/xboxkrnl/counted_string.h"
#include "kernel/xboxkrnl/guest_read.h"

namespace kiv::kernel::xboxkrnl {
namespace {

constexpr std::string_view kBlanks = " \t\r\n";
constexpr std::string_view kDosDevicePrefix = "\\?\?\\";
constexpr u32 kObjectNameCollision = 0xC0000035u;

bool Printable(char c) noexcept {
  const auto byte = static_cast<u8>(c);
  return byte >= 32 && byte <= 126;
}

// An empty name passes, since there is no character to refuse; HasLastComponent is the check that
// turns it down.
bool NoneOf(std::string_view name, std::string_view refused) noexcept {
  for (const char c : name) {
    if (!Printable(c) || refused.find(c) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> GuestAnsiStringToString(u32 record) {
  if (record == 0) return std::string();
  X_ANSI_STRING string;
  if (!ReadGuest(record, string)) return std::nullopt;
  const u16 length = string.length;
  if (length == 0) return std::string();
  std::string text(length, '\0');
  // Exactly length bytes are taken, so a zero byte inside them stays in the text; the name checks
  // refuse it later as unprintable.
  if (!ReadGuestBytes(string.buffer, text.data(), length)) return std::nullopt;
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return std::string();
  text.erase(text.find_last_not_of(kBlanks) + 1);
  text.erase(0, first);
  return text;
}

std::string_view TrimObjectName(std::string_view name) noexcept {
  const size_t first = name.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const size_t last = name.find_last_not_of(kBlanks);
  // For " ab " first is 1 and last is 2, so the length is 2.
  return name.substr(first, last - first + 1);
}

std::string_view DropDosDevicePrefix(std::string_view name) noexcept {
  return name.starts_with(kDosDevicePrefix) ? name.substr(kDosDevicePrefix.size()) : name;
}

bool IsAcceptedObjectName(std::string_view name) noexcept { return NoneOf(name, "\"*+,<>?|"); }

bool IsAcceptedRenameName(std::string_view name) noexcept { return NoneOf(name, "\"*+,;<=>?|"); }

bool HasLastComponent(std::string_view name) noexcept {
  return !name.empty() && name.back() != '\\' && name.back() != '/';
}

bool IsAcceptedSearchPattern(std::string_view pattern) noexcept {
  if (!NoneOf(pattern, "\"+,<>|")) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    // "*.txt" and "ab*" pass; "a*b" and "**" fail, because the character after the first asterisk
    // is not a full stop.
    if (pattern[i] == '*' && i + 1 < pattern.size() && pattern[i + 1] != '.') return false;
  }
  return true;
}

bool IsNameCollision(const Error& error) noexcept {
  // The collision status ends in 0x35, so the low-byte test alone would miss it.
  return (error.status & 0xFFu) == 3 || error.status == kObjectNameCollision;
}

}  // namespace kiv::kernel::xboxkrnl
