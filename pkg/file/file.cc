#include "pkg/file/file.h"

#include <sys/stat.h>

#include <cerrno>

#include "pkg/sys/error.h"

namespace file {

void CreateDir(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return;
  if (mkdir(path.c_str(), 0755) != 0) sys::FailErrno("mkdir", path, errno);
}

}  // namespace file
