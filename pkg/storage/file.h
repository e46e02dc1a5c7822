#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace sys {
class File;
}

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

// A file written in pieces, for content too large to be built in memory first: the file
// WriteWholeFile would write with the pieces joined, except that a symbolic link at `path`
// is refused, never followed: the file is written where it is named. A writer destroyed
// before Close() leaves what was written so far. A file that is made gets the bits `mode`
// less the process's umask.
class FileWriter {
 public:
  FileWriter(const std::string& path, int mode);
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  ~FileWriter();

  void Write(std::string_view data);
  void Close();

 private:
  std::unique_ptr<sys::File> file_;
};

}  // namespace storage
