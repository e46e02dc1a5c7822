/*
 * Cleans, joins and splits paths as plain text, and asks the system only for absolute paths, the
 * executable's place and existence. The other helpers that return a path finish in CleanPath, so
 * their results share its form. What counts as a root or a separator is left to sys.
 */
#include "pkg/file/path.h"

#include <vector>

#include "pkg/sys/os.h"

namespace file {

std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const char sep = sys::PathSeparator();
  // The root ("/", "C:\", "\\server\share\", or a bare "C:") stays, with the system's
  // separators; ".." cannot climb above it.
  size_t root_size = sys::RootLength(path);
  std::string root = path.substr(0, root_size);
  for (char& c : root) {
    if (sys::IsPathSeparator(c)) c = sep;
  }
  // A bare "C:" is a root without a separator, so a ".." after it is kept.
  bool rooted = !root.empty() && sys::IsPathSeparator(root.back());
  std::vector<std::string> parts;
  size_t pos = root_size;
  while (pos <= path.size()) {
    size_t end = pos;
    while (end < path.size() && !sys::IsPathSeparator(path[end])) ++end;
    std::string part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // "a/../../b" gives "../b": the first ".." takes "a" away, the second finds nothing and
      // stays.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = root;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(const std::string& a, const std::string& b) {
  // Two empty parts give "", not the "." of CleanPath.
  if (a.empty()) return b.empty() ? "" : CleanPath(b);
  if (b.empty()) return CleanPath(a);
  return CleanPath(a + sys::PathSeparator() + b);
}

std::string DirPath(const std::string& path) {
  size_t root = sys::RootLength(path);
  size_t end = path.size();
  while (end > root && !sys::IsPathSeparator(path[end - 1])) --end;
  return CleanPath(path.substr(0, end));
}

std::string AbsPath(const std::string& path) { return CleanPath(sys::AbsolutePath(path)); }

std::string ExecutableDir() { return DirPath(sys::ExecutablePath()); }

bool Exists(const std::string& path) { return sys::PathExists(path); }

}  // namespace file
