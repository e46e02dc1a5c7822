#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pkg/sys/error.h"
#include "pkg/sys/os.h"

namespace sys {
namespace {

int openRetrying(const std::string& path, int flags, unsigned mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The lines the interrupt handler writes, made before it is installed: a handler may only
// call what is safe in a signal, which excludes composing text.
struct InterruptLine {
  int signal;
  const char* name;
  char text[512];
  size_t size;
};
InterruptLine interrupt_lines[] = {
    {SIGINT, "SIGINT", {}, 0}, {SIGTERM, "SIGTERM", {}, 0}, {SIGHUP, "SIGHUP", {}, 0}};
volatile sig_atomic_t interrupt_code = 1;

void exitOnSignal(int sig) {
  for (const InterruptLine& line : interrupt_lines) {
    if (line.signal != sig) continue;
    const char* p = line.text;
    size_t left = line.size;
    while (left > 0) {
      ssize_t n = ::write(STDOUT_FILENO, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  _exit(interrupt_code);
}

}  // namespace

void ReopenClosedStdStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number is the one just found closed: the lower ones are open by now.
    int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

int OpenForWritingNoFollow(const std::string& path, unsigned mode) {
  int fd = openRetrying(path, O_WRONLY | O_CREAT | O_NOFOLLOW, mode);
  if (fd < 0) FailErrno("open", path, errno);
  return fd;
}

void ExitOnInterrupt(const std::function<std::string(std::string_view)>& line_for, int code) {
  interrupt_code = code;
  for (InterruptLine& line : interrupt_lines) {
    std::string text = line_for(line.name);
    line.size = std::min(text.size(), sizeof line.text);
    std::memcpy(line.text, text.data(), line.size);
  }
  for (const InterruptLine& line : interrupt_lines) {
    struct sigaction old {};
    if (sigaction(line.signal, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction act {};
    act.sa_handler = exitOnSignal;
    sigemptyset(&act.sa_mask);
    sigaction(line.signal, &act, nullptr);
  }
}

}  // namespace sys
