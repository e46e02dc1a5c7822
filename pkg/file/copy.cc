#include "pkg/file/copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/sys/error.h"

namespace file {
namespace {

// An open file descriptor, closed by its destructor; errors of the closing are not looked at.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string cause(const char* op, const std::string& path, int err) {
  return sys::Sprintf("%s %s: %s", op, path, std::strerror(err));
}

int64_t copyBytes(int in, const std::string& src, int out, const std::string& dst) {
  char buf[1 << 16];
  int64_t total = 0;
  while (true) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) sys::Fail("ошибка копирования: %v", cause("read", src, errno));
    if (n == 0) return total;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) sys::Fail("ошибка копирования: %v", cause("write", dst, errno));
      done += w;
    }
    total += n;
  }
}

}  // namespace

int64_t CopyFile(const std::string& src, const std::string& dst) {
  // Declared in this order so that `out` is closed first and `in` second on every way out.
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) sys::Fail("не удалось открыть файл %s: %v", src, cause("open", src, errno));
  Fd out(::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) sys::Fail("не удалось создать файл %s: %v", dst, cause("open", dst, errno));
  int64_t copied = copyBytes(in.get(), src, out.get(), dst);
  struct stat st;
  if (::fstat(in.get(), &st) != 0) sys::FailErrno("stat", src, errno);
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) {
    sys::Fail("не удалось установить права доступа для %s: %v", dst, cause("chmod", dst, errno));
  }
  return copied;
}

}  // namespace file
