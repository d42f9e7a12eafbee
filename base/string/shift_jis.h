#pragma once
// Shift-JIS text as the console's Japanese titles write it (Microsoft code page 932).
#include <string>
#include <string_view>

namespace kiv::string {

// Converts code page 932 text to UTF-8. A byte that starts no valid character, or a character cut
// off at the end, becomes U+FFFD; conversion goes on with the next byte. Thread-safe.
std::string ShiftJISToUTF8(std::string_view text);

}  // namespace kiv::string
