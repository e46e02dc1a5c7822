/*
 * Makes the missing directories above a file; a bare file name has no parent and returns before
 * create_directories gets an empty path.
 */
#include "cmd/motrek-sample/files.h"

#include <filesystem>
#include <system_error>

#include "pkg/sys/os.h"

namespace sample {

void MakeParentDirs(const std::string& path) {
  std::filesystem::path parent = sys::FsPath(path).parent_path();
  if (parent.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) sys::Fail("mkdir %s: %s", sys::Utf8Path(parent), ec.message());
}

}  // namespace sample
