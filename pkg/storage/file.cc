#include "pkg/storage/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/sys/error.h"

namespace storage {

// Owns one descriptor. Close() reports the failure of the final close, which is where some
// file systems first tell about a failed write; the destructor only releases.
class Fd {
 public:
  Fd(const std::string& path, int flags, mode_t mode = 0) : path_(path) {
    do {
      fd_ = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) sys::FailErrno("open", path_, errno);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }

  void Close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) sys::FailErrno("close", path_, errno);
  }

  int64_t Size() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0) sys::FailErrno("fstat", path_, errno);
    return st.st_size;
  }

  void WriteAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) sys::FailErrno("write", path_, errno);
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  std::string ReadAll() {
    std::string out;
    char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) sys::FailErrno("read", path_, errno);
      if (n == 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
};

std::string ReadWholeFile(const std::string& path) {
  Fd fd(path, O_RDONLY);
  return fd.ReadAll();
}

void WriteWholeFile(const std::string& path, std::string_view data) {
  Fd fd(path, O_WRONLY | O_CREAT | O_TRUNC, 0755);
  fd.WriteAll(data);
  fd.Close();
}

FileWriter::FileWriter(const std::string& path, mode_t mode)
    : fd_(std::make_unique<Fd>(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode)) {}

FileWriter::~FileWriter() = default;

void FileWriter::Write(std::string_view data) { fd_->WriteAll(data); }

void FileWriter::Close() { fd_->Close(); }

int64_t AppendToFile(const std::string& path, std::string_view data) {
  Fd fd(path, O_WRONLY | O_APPEND);
  int64_t offset = fd.Size();
  fd.WriteAll(data);
  fd.Close();
  return offset;
}

}  // namespace storage
