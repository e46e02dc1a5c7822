#pragma once

#include <cstdint>
#include <string>

namespace file {

// Copies the whole content of `src` into `dst` (created or truncated) and gives `dst` the
// permission bits of `src`. Returns the number of bytes copied. Throws sys::Failure with
// one of the copy's own messages; a copy that fails after `dst` was opened leaves it
// truncated or partly written.
int64_t CopyFile(const std::string& src, const std::string& dst);

}  // namespace file
