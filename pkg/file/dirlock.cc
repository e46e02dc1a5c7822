#include "pkg/file/dirlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "pkg/sys/error.h"

namespace file {
namespace {

// The directories locked so far. Two descriptors of one directory would each hold a lock
// of their own and the second would conflict with the first, so each is locked once. The
// descriptors stay open to the end of the process.
struct Held {
  dev_t dev;
  ino_t ino;
  int fd;
};
std::vector<Held> held;

}  // namespace

void LockDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) sys::FailErrno("open", dir, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    sys::FailErrno("stat", dir, err);
  }
  for (const Held& h : held) {
    if (h.dev == st.st_dev && h.ino == st.st_ino) {
      ::close(fd);
      return;
    }
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      sys::Fail("каталог %s занят другим запуском импорта; дождитесь его окончания", dir);
    }
    sys::FailErrno("lock", dir, err);
  }
  held.push_back({st.st_dev, st.st_ino, fd});
}

}  // namespace file
