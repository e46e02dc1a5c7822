#pragma once

#include <string>

namespace sys {

// `arg` as the C library's splitting of a command line gives it back: quoted when it holds
// a space, a tab or a quote, or is empty; a quote escaped with a backslash, and backslashes
// doubled where a quote follows them. Windows hands a child one command line, not a list.
std::wstring QuoteArgument(const std::wstring& arg);

}  // namespace sys
