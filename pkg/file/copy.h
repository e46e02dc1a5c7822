#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/file/durable.h"

namespace file {

// A file opened to be copied, with its permission bits. Throws sys::Failure naming the file
// when it cannot be opened.
class CopySource {
 public:
  explicit CopySource(const std::string& path);
  CopySource(const CopySource&) = delete;
  CopySource& operator=(const CopySource&) = delete;
  ~CopySource();

  const std::string& path() const { return path_; }
  sys::File& file() const { return *file_; }
  // The permission bits of the file, where files carry them.
  int mode() const { return mode_; }

 private:
  std::string path_;
  std::unique_ptr<sys::File> file_;
  int mode_ = 0;
};

// `dst` made under its temporary name (DurableFile) with the permission bits of `src`.
DurableFile CreateCopy(const std::string& dst, const CopySource& src);

// Copies every byte of `src` into the temporary file of `out` and forces it to the disk.
// Returns the number of bytes copied.
int64_t CopyInto(const CopySource& src, DurableFile& out);

// Gives the finished copy its name (DurableFile::Commit), with the copy's own message.
void CommitCopy(DurableFile& out);

// Copies the whole content of `src` over `dst`, through a temporary file forced to the disk
// and renamed, so `dst` is either as it was or the whole copy; `dst` gets the permission
// bits of `src`. Returns the number of bytes copied. Throws sys::Failure with one of the
// copy's own messages.
int64_t CopyFile(const std::string& src, const std::string& dst);

}  // namespace file
