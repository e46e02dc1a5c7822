#include "pkg/file/durable.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "pkg/file/path.h"
#include "pkg/sys/error.h"

namespace file {
namespace {

// Temporary names are the file's own name followed by this and six random characters.
constexpr char kTempMark[] = ".motrek-";

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void note(std::string_view step, const std::string& path) {
  if (DurableFile::trace) DurableFile::trace(step, path);
}

}  // namespace

std::function<void(std::string_view, const std::string&)> DurableFile::trace;

DurableFile::DurableFile(const std::string& path, mode_t mode) : path_(path) {
  std::string pattern = path + kTempMark + "XXXXXX";
  // Made with O_EXCL under a name nobody chose before: never an existing file, never a link.
  fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd_ < 0) sys::FailErrno("create", pattern, errno);
  temp_ = pattern;
  if (::fchmod(fd_, mode) != 0) {
    int err = errno;
    ::close(fd_);
    fd_ = -1;
    ::unlink(temp_.c_str());
    sys::FailErrno("chmod", temp_, err);
  }
}

DurableFile::~DurableFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

void DurableFile::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) sys::FailErrno("write", temp_, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void DurableFile::Commit() {
  if (::fsync(fd_) != 0) sys::FailErrno("fsync", temp_, errno);
  note("fsync", temp_);
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) sys::FailErrno("close", temp_, errno);
  if (::rename(temp_.c_str(), path_.c_str()) != 0) sys::FailErrno("rename", temp_, errno);
  temp_.clear();
  note("rename", path_);
  SyncDir(DirPath(path_));
}

mode_t Umasked(mode_t mode) {
  // Read by setting it: there is no other way. The tool makes no file on another thread
  // while this runs.
  mode_t mask = ::umask(022);
  ::umask(mask);
  return mode & ~mask;
}

void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) sys::FailErrno("open", dir, errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  // Some file systems cannot force a directory; they make its entries durable on their own.
  if (rc != 0 && err != EINVAL) sys::FailErrno("fsync", dir, err);
  note("fsync-dir", dir);
}

void RemoveStaleTemps(const std::string& path) {
  std::string dir = DirPath(path), prefix = baseName(path) + kTempMark;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) stale.push_back(name);
  }
  ::closedir(d);
  for (const std::string& name : stale) ::unlink(JoinPath(dir, name).c_str());
}

}  // namespace file
