#include "pkg/file/copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "pkg/sys/error.h"

namespace file {
namespace {

std::string cause(const char* op, const std::string& path, int err) {
  return sys::Sprintf("%s %s: %s", op, path, std::strerror(err));
}

}  // namespace

CopySource::CopySource(const std::string& path)
    : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
  if (fd_ < 0) sys::Fail("не удалось открыть файл %s: %v", path_, cause("open", path_, errno));
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    int err = errno;
    ::close(fd_);
    sys::FailErrno("stat", path_, err);
  }
  mode_ = st.st_mode & 07777;
}

CopySource::~CopySource() {
  if (fd_ >= 0) ::close(fd_);
}

DurableFile CreateCopy(const std::string& dst, const CopySource& src) {
  try {
    return DurableFile(dst, src.mode());
  } catch (const sys::Failure& e) {
    sys::Fail("не удалось создать файл %s: %v", dst, e.what());
  }
}

int64_t CopyInto(const CopySource& src, DurableFile& out) {
  char buf[1 << 16];
  int64_t total = 0;
  try {
    while (true) {
      ssize_t n = ::read(src.fd(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) sys::Fail("%s", cause("read", src.path(), errno));
      if (n == 0) break;
      out.Write(std::string_view(buf, static_cast<size_t>(n)));
      total += n;
    }
    if (::fsync(out.fd()) != 0) sys::FailErrno("fsync", out.temp(), errno);
  } catch (const sys::Failure& e) {
    sys::Fail("ошибка копирования: %v", e.what());
  }
  return total;
}

void CommitCopy(DurableFile& out) {
  try {
    out.Commit();
  } catch (const sys::Failure& e) {
    sys::Fail("ошибка копирования: %v", e.what());
  }
}

int64_t CopyFile(const std::string& src, const std::string& dst) {
  CopySource in(src);
  DurableFile out = CreateCopy(dst, in);
  int64_t copied = CopyInto(in, out);
  CommitCopy(out);
  return copied;
}

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) sys::FailErrno("realpath", path, errno);
  return buf;
}

}  // namespace file
