#pragma once

#include <string_view>

namespace motrek {

// Hands the whole text to the file descriptor `fd`, continuing after a short write; a
// failure ends it without a word: the caller has no better place to say so.
void WriteAll(int fd, std::string_view text);

// Writes `text` to the error stream as it is, ignoring failures.
void WriteStderr(std::string_view text);

}  // namespace motrek
