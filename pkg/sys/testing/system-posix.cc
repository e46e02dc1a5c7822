#include <fcntl.h>
#include <iconv.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/sys/error.h"
#include "pkg/sys/testing/system.h"

namespace sys::testing {

ProcessResult RunOnTerminal(const std::string& binary, const std::vector<std::string>& args,
                            const std::string& cwd, unsigned short columns, bool out_on_terminal) {
  std::string io = MakeTempDir("motrek-terminal-");
  std::string out_path = JoinPath(io, "out");
  int master = -1, slave = -1;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = columns;
  if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
    FailErrno("openpty", binary, errno);
  }
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = out_on_terminal ? dup(slave) : open(out_path.c_str(), O_WRONLY | O_CREAT, 0600);
    if (in < 0 || out < 0 || chdir(cwd.c_str()) != 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(slave, 2);
    close(master);
    close(slave);
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  close(slave);
  ProcessResult result;
  char buf[4096];
  for (;;) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) {
      result.err.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the tool has ended and the terminal has no writer left
    }
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (!out_on_terminal) {
    int fd = open(out_path.c_str(), O_RDONLY);
    if (fd >= 0) {
      ssize_t n = 0;
      while ((n = read(fd, buf, sizeof buf)) > 0) result.out.append(buf, static_cast<size_t>(n));
      close(fd);
    }
  }
  unlink(out_path.c_str());
  rmdir(io.c_str());
  return result;
}

std::string SystemDecode1251(unsigned char byte) {
  iconv_t cd = iconv_open("UTF-8", "CP1251");
  if (cd == reinterpret_cast<iconv_t>(-1)) return "?";
  char in[1] = {static_cast<char>(byte)};
  char out[8];
  char* in_p = in;
  char* out_p = out;
  size_t in_left = 1, out_left = sizeof out;
  size_t rc = iconv(cd, &in_p, &in_left, &out_p, &out_left);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) return "?";
  return std::string(out, out_p);
}

Redirect::Redirect(int fd, int target) : fd_(fd), saved_(::dup(fd)) { ::dup2(target, fd); }

Redirect::~Redirect() {
  ::dup2(saved_, fd_);
  ::close(saved_);
}

int OpenUnwritable() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

bool OpenPseudoTerminal(unsigned short columns, int* reader, int* writer) {
  winsize size{};
  size.ws_row = 24;
  size.ws_col = columns;
  if (openpty(reader, writer, nullptr, nullptr, &size) != 0) return false;
  termios raw{};
  ::tcgetattr(*writer, &raw);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  ::tcsetattr(*writer, TCSANOW, &raw);
  return true;
}

std::string ReadTerminal(int reader) {
  std::string shown;
  char buf[4096];
  for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) {
    shown.append(buf, static_cast<size_t>(n));
  }
  ::close(reader);
  return shown;
}

int SetCreationMask(int mask) { return static_cast<int>(::umask(static_cast<mode_t>(mask))); }

// An flock on a descriptor of the directory itself, as LockDirectory takes it: a second open
// description conflicts even within one process.
intptr_t LockDirectoryAsAnother(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) FailErrno("open", dir, errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void ReleaseDirectoryLock(intptr_t lock) { ::close(static_cast<int>(lock)); }

std::string_view OutsideInterruptName() { return "SIGINT"; }

int InterruptRun(const std::string& binary, const std::vector<std::string>& args,
                 const std::string& cwd, const std::string& marker,
                 const std::function<bool()>& ready, std::string* out, bool* sent) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) FailErrno("pipe", binary, errno);
  pid_t pid = ::fork();
  if (pid < 0) FailErrno("fork", binary, errno);
  if (pid == 0) {
    ::signal(SIGINT, SIG_DFL);
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::chdir(cwd.c_str()) != 0) _exit(127);
    ::dup2(null, 0);
    ::dup2(pipe_fds[1], 1);
    ::dup2(null, 2);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    _exit(127);
  }
  ::close(pipe_fds[1]);
  *sent = false;
  char buf[4096];
  for (;;) {
    pollfd readable{.fd = pipe_fds[0], .events = POLLIN, .revents = 0};
    if (::poll(&readable, 1, 20) > 0) {
      ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out->append(buf, static_cast<size_t>(n));
    }
    if (!*sent && out->find(marker) != std::string::npos && ready()) {
      *sent = ::kill(pid, SIGINT) == 0;
    }
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace sys::testing
