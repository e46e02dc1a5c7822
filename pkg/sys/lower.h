#pragma once

#include <string>
#include <string_view>

namespace sys {

// Lower-cases a UTF-8 text character by character with the Unicode simple lower-case
// mapping (Cyrillic and Latin alike, "Ё" to "ё"), as the C library knows it for UTF-8.
std::string ToLower(std::string_view text);

}  // namespace sys
