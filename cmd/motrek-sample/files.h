#pragma once

#include <exception>
#include <string>

#include "pkg/sys/error.h"

namespace sample {

// Makes the directories above the file `path` that do not exist yet, as `mkdir -p` does.
// Throws sys::Failure naming the directory that could not be made.
void MakeParentDirs(const std::string& path);

// Runs `write`, which writes the file at `path`, and gives every failure out of it the path
// in front: the SQLite engine's and the codec's texts ("unable to open database file", "disk
// I/O error") do not say which file they are about, and this tool writes several.
template <typename Write>
auto WritingFile(const std::string& path, Write&& write) {
  try {
    return write();
  } catch (const std::exception& e) {
    throw sys::Failure(path + ": " + e.what());
  }
}

}  // namespace sample
