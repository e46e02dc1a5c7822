#pragma once

#include <string>
#include <string_view>

namespace sys {

// Lower-cases a UTF-8 text character by character with the Unicode simple lower-case
// mapping (Cyrillic and Latin alike, "Ё" to "ё"), from a table of its own: the same result
// on every system, whatever locales it has installed. A malformed byte becomes U+FFFD.
std::string ToLower(std::string_view text);

}  // namespace sys
