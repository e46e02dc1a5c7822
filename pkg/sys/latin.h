#pragma once

#include <string>
#include <string_view>

namespace sys {

// Replaces each Cyrillic capital that looks like a Latin capital (the ten of
// the old program's VIN and category fields: А В С Е Х М О Р К Т) by that Latin capital.
// Works on characters; every other character, lower-case Cyrillic included, is kept.
std::string ToLatin(std::string_view text);

}  // namespace sys
