#pragma once
// Object names as the file, link and object-manager exports take them from the guest: the counted
// string copied once into a host string (so that another guest thread rewriting the bytes cannot
// change what was checked), trimmed of blanks, stripped of the "\??\" prefix where the export asks,
// and checked with the characters each kind of name refuses.
#include <optional>
#include <string>
#include <string_view>

#include "base/endian.h"
#include "base/types.h"
#include "kiv/error.h"

namespace kiv::kernel::xboxkrnl {

struct X_OBJECT_ATTRIBUTES {
  static constexpr bool kGuestLayout = true;
  be<u32> root_directory;  // 0 or kNoRootDirectory: none
  be<u32> name;            // guest address of an X_ANSI_STRING
  be<u32> attributes;
};
KIV_ASSERT_OFFSET(X_OBJECT_ATTRIBUTES, name, 4);
KIV_ASSERT_OFFSET(X_OBJECT_ATTRIBUTES, attributes, 8);
static_assert(sizeof(X_OBJECT_ATTRIBUTES) == 12);

inline constexpr u32 kNoRootDirectory = 0xFFFFFFFD;
// Whether an attributes record's root handle names a directory to open relative to.
constexpr bool HasRootDirectory(u32 handle) noexcept { return handle != 0 && handle != kNoRootDirectory; }

// The text of the X_ANSI_STRING at `record`: empty for address 0 or a length of 0; otherwise the
// first length bytes of its buffer (at most 65,535), copied once through the checked guest copy, with
// space, tab, CR and LF removed from both ends. Nullopt when the record or its bytes cannot be read.
std::optional<std::string> GuestAnsiStringToString(u32 record);

// The blanks (" \t\r\n") removed from both ends.
std::string_view TrimObjectName(std::string_view name) noexcept;
// The name without a leading "\??\" (the prefix of the DOS device namespace).
std::string_view DropDosDevicePrefix(std::string_view name) noexcept;

// Object names (files, links): no byte below 32 or above 126, none of " * + , < > ? |.
bool IsAcceptedObjectName(std::string_view name) noexcept;
// A rename's new name: no byte below 32 or from 127 up, none of " * + , ; < = > ? |.
bool IsAcceptedRenameName(std::string_view name) noexcept;
// Whether the name, read as a host path, has a last component (it is not empty and does not end in
// a backslash or slash).
bool HasLastComponent(std::string_view name) noexcept;
// A directory search pattern: empty, or no byte below 32 or above 126, none of " + , < > |, and an
// asterisk only at the end or before a full stop. Question marks match one character.
bool IsAcceptedSearchPattern(std::string_view pattern) noexcept;

// Whether a refused open or link means "the name is taken": the error's status has 3 in its low
// byte, or is 0xC0000035 (object name collision), which the host file system gives for an existing
// file or link.
bool IsNameCollision(const Error& error) noexcept;

}  // namespace kiv::kernel::xboxkrnl
