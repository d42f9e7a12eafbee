#pragma once
// Memory tags: small numbers that name who a block of memory belongs to, for diagnostics. Each
// module names its tags when it loads.
#include <string_view>

#include "base/types.h"

namespace kiv::memory {

enum class Tag : u32 {};

inline constexpr u32 kTagCount = 256;

// Names a tag. The name is not copied: it must outlive every reader (a string literal). A tag of
// kTagCount or above is ignored and gives false.
bool SetTagName(Tag tag, const char* name) noexcept;

// The tag's name; empty while it has none.
std::string_view GetTagName(Tag tag) noexcept;

}  // namespace kiv::memory
