#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "pkg/sys/os.h"

namespace sample {

// Removes a database file that a generator began, with SQLite's side files, unless Keep()
// was called: a failed run then leaves nothing that the next attempt would refuse.
class RemoveUnlessKept {
 public:
  explicit RemoveUnlessKept(std::string path) : path_(std::move(path)) {}
  RemoveUnlessKept(const RemoveUnlessKept&) = delete;
  RemoveUnlessKept& operator=(const RemoveUnlessKept&) = delete;
  ~RemoveUnlessKept() {
    if (path_.empty()) return;
    std::error_code ignored;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
      std::filesystem::remove(sys::FsPath(path_ + suffix), ignored);
    }
  }
  void Keep() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace sample
