#pragma once

#include <string>

namespace file {

// Makes the directory `path` (one level; its parent must exist) with bits 0755 when nothing
// exists there yet; whatever already lies at `path` is accepted. Throws sys::Failure with
// the system's text.
void CreateDir(const std::string& path);

}  // namespace file
