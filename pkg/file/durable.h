#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/sys/os.h"

namespace file {

// A file that appears under its name whole or not at all, and stays after a power loss: it
// is written under a temporary name of its own in the same directory (made anew, never an
// existing file or a link), forced to the disk, renamed over `path` and the directory forced
// too. Destroyed without Commit(), it removes the temporary file and leaves `path` as it was.
// Every failure throws sys::Failure with the system's text naming the file.
class DurableFile {
 public:
  // `mode`: the permission bits the file gets, exactly, where files carry them.
  DurableFile(const std::string& path, int mode);
  DurableFile(const DurableFile&) = delete;
  DurableFile& operator=(const DurableFile&) = delete;
  ~DurableFile();

  // The temporary file, open for writing.
  sys::File& file() { return *file_; }
  const std::string& temp() const { return temp_; }
  void Write(std::string_view data);
  // Forces the content to the disk, renames it over the path and forces the directory. After
  // a failed rename it may be called again, which retries the rename.
  void Commit();

  // Hooks for tests: called with "fsync", "rename" or "fsync-dir" and the path concerned,
  // just after each of those steps succeeded.
  static std::function<void(std::string_view step, const std::string& path)> trace;

 private:
  std::string path_, temp_;
  std::unique_ptr<sys::File> file_;
};

// The permission bits a file created with `mode` gets under the process's umask.
int Umasked(int mode);

// Forces the directory `dir` (its entries: names made, renamed or removed) to the disk, where
// the system can (sys::SyncPath).
void SyncDir(const std::string& dir);

// Removes what a killed run may have left of its temporary files beside `path`.
void RemoveStaleTemps(const std::string& path);

// `text` with every temporary name a DurableFile writes under put back to the file's own
// name: a message names the file its reader knows, never the one it was written through.
std::string RealNames(std::string text);

}  // namespace file
