#include "cmd/motrek-sample/files.h"

#include <filesystem>
#include <system_error>

namespace sample {

void MakeParentDirs(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) sys::Fail("mkdir %s: %s", parent.string(), ec.message());
}

}  // namespace sample
