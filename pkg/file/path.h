#pragma once

#include <string>

namespace file {

// Path helpers with the usual lexical rules: Join inserts the separator and cleans the
// result ("a//b/../c" is "a/c", no trailing separator); Dir is everything before the last
// element, cleaned ("." for a bare name).
std::string CleanPath(const std::string& path);
std::string JoinPath(const std::string& a, const std::string& b);
std::string DirPath(const std::string& path);

// `path` made absolute against the current directory and cleaned. Throws sys::Failure when
// the current directory cannot be learned.
std::string AbsPath(const std::string& path);

// The directory of the running executable. Throws sys::Failure with the system's text.
std::string ExecutableDir();

// Whether the file information of `path` can be read.
bool Exists(const std::string& path);

}  // namespace file
