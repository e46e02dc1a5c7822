// The system layer for Linux and the other POSIX systems.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "pkg/sys/error.h"
#include "pkg/sys/os.h"

namespace sys {

bool IsPosix() { return true; }

std::string ExecutablePath() {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) FailErrno("readlink", "/proc/self/exe", errno);
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), n);
    buf.resize(buf.size() * 2);
  }
}

void SetEnv(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) FailErrno("setenv", name, errno);
}

void UnsetEnv(const std::string& name) {
  if (::unsetenv(name.c_str()) != 0) FailErrno("unsetenv", name, errno);
}

char PathSeparator() { return '/'; }

bool IsPathSeparator(char c) { return c == '/'; }

bool IsAbsolutePath(std::string_view path) { return !path.empty() && path[0] == '/'; }

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

bool MakeDir(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return false;
  if (::mkdir(path.c_str(), 0755) != 0) FailErrno("mkdir", path, errno);
  return true;
}

bool PathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

void SyncPath(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) FailErrno("open", path, errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) FailErrno("fsync", path, err);
}

std::string MakeTempDir(std::string_view prefix) {
  std::string tmpl = JoinPath(std::filesystem::temp_directory_path().string(), prefix);
  tmpl += ".XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) FailErrno("mkdtemp", tmpl, errno);
  return tmpl;
}

int CreationMask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<int>(mask);
}

bool CapAddressSpace(int64_t bytes) {
  rlimit cap{};
  if (::getrlimit(RLIMIT_AS, &cap) != 0) return false;
  cap.rlim_cur = static_cast<rlim_t>(bytes);
  return ::setrlimit(RLIMIT_AS, &cap) == 0;
}

File::File(const std::string& path, Mode mode) : path_(path) {
  int flags = mode == Mode::kRead     ? O_RDONLY
              : mode == Mode::kCreate ? O_WRONLY | O_CREAT | O_TRUNC
                                      : O_WRONLY | O_APPEND;
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0755);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) FailErrno("open", path_, errno);
  handle_ = fd;
}

File::~File() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

void File::Close() {
  int fd = static_cast<int>(handle_);
  handle_ = -1;
  if (::close(fd) != 0) FailErrno("close", path_, errno);
}

int64_t File::Size() const {
  struct stat st;
  if (::fstat(static_cast<int>(handle_), &st) != 0) FailErrno("fstat", path_, errno);
  return st.st_size;
}

void File::WriteAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) FailErrno("write", path_, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string File::ReadAll() {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(static_cast<int>(handle_), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) FailErrno("read", path_, errno);
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

void File::Sync() {
  if (::fsync(static_cast<int>(handle_)) != 0) FailErrno("fsync", path_, errno);
}

}  // namespace sys
