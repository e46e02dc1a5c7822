#pragma once

#include <string>
#include <string_view>

namespace sys {

// Appends the UTF-8 encoding of code point `cp` to `out`.
void AppendUtf8(std::string& out, char32_t cp);

// Reads the code point that starts at `pos` and advances `pos` past it. A byte that does not
// start a valid sequence reads as U+FFFD and advances by one byte, so malformed input never
// stops a caller that walks a text.
char32_t NextUtf8(std::string_view text, size_t& pos);

}  // namespace sys
