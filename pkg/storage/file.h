#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace storage {

// Whole-file operations on plain paths. Each throws sys::Failure with the system's text
// ("open /x: No such file or directory") and closes its descriptor on every way out.

// Returns the whole content of the file at `path`.
std::string ReadWholeFile(const std::string& path);

// Replaces the content of the file at `path` with `data`, creating it with mode 0755 (before
// the umask) when it is missing; an existing file keeps its mode.
void WriteWholeFile(const std::string& path, std::string_view data);

// Appends `data` to the existing file at `path` and returns the file's length before the
// append. A missing file is a failure, not created. A failed write may leave part of `data`
// at the end of the file.
int64_t AppendToFile(const std::string& path, std::string_view data);

}  // namespace storage
