/*
 * Starts programs for tests on a POSIX system and gives back what they wrote and how they ended,
 * and wraps the system's terminals, descriptors, locks and code page conversion for them.
 * RunProcess and RunOnTerminal block until the program has ended, while a Child is returned
 * running, to be polled, signalled and killed. Files in a temporary directory carry the outputs,
 * except those sent to a pseudo-terminal. A Child keeps the process id and, once reaped, the
 * recorded ending, which its methods consult before they touch the process again.
 */
#include <fcntl.h>
#include <grp.h>
#include <iconv.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "pkg/sys/error.h"
#include "pkg/sys/testing/system.h"

namespace sys::testing {

// A program that cannot be started is a failure thrown here, not a result; one ended by a signal
// gives exit code -1.
ProcessResult RunProcess(const std::string& binary, const std::vector<std::string>& args,
                         const std::string& cwd) {
  // The outputs go to files, not pipes: a program that writes much to both would otherwise
  // wait for this one to read the other.
  std::string io = MakeTempDir("process");
  std::string out_path = JoinPath(io, "out"), err_path = JoinPath(io, "err");
  std::vector<char*> argv{const_cast<char*>(binary.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The child tells through this pipe why it could not start the program; a successful
  // exec closes it with nothing written.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) FailErrno("pipe", binary, errno);
  pid_t pid = ::fork();
  if (pid < 0) FailErrno("fork", binary, errno);
  if (pid == 0) {
    ::close(report[0]);
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // An open, a chdir or an exec that fails falls through to the report below, since execv
    // returns only on failure. An empty cwd keeps the current directory.
    if (in >= 0 && out >= 0 && err >= 0 && (cwd.empty() || ::chdir(cwd.c_str()) == 0)) {
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execv(binary.c_str(), argv.data());
    }
    int why = errno;
    [[maybe_unused]] ssize_t ignored = ::write(report[1], &why, sizeof why);
    // _exit, not exit: the child holds a copy of this process's unflushed output and exit
    // handlers, which must not run twice.
    _exit(127);
  }
  ::close(report[1]);
  int why = 0;
  // Blocks until the child execs or reports: 0 bytes mean the program started, a whole int is the
  // errno. With the writing end still open here, the end of file would never come.
  ssize_t told;
  do {
    told = ::read(report[0], &why, sizeof why);
  } while (told < 0 && errno == EINTR);
  ::close(report[0]);
  // Reaped before a failed start is reported, so that no zombie stays behind.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (told == sizeof why) {
    std::error_code ignored;
    std::filesystem::remove_all(io, ignored);
    FailErrno("run", binary, why);
  }
  ProcessResult result;
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = File(out_path, File::Mode::kRead).ReadAll();
  result.err = File(err_path, File::Mode::kRead).ReadAll();
  std::error_code ignored;
  std::filesystem::remove_all(io, ignored);
  return result;
}

// The error stream is the terminal, and what is read from it lands in result.err. With
// out_on_terminal the standard output is mixed into it and result.out stays empty. A failed start
// shows only as exit code 127.
ProcessResult RunOnTerminal(const std::string& binary, const std::vector<std::string>& args,
                            const std::string& cwd, unsigned short columns, bool out_on_terminal,
                            const std::string& term) {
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
    // An empty term removes the variable instead of setting it to an empty value.
    if (term.empty()) {
      unsetenv("TERM");
    } else {
      setenv("TERM", term.c_str(), 1);
    }
    close(master);
    close(slave);
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  // While this copy is open the terminal still has a writer, and the loop below would never end.
  close(slave);
  ProcessResult result;
  char buf[4096];
  // Read to the end before waiting: a program that fills the terminal's buffer would block, and
  // waitpid with it.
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

// Gives the UTF-8 form of one byte, as 0xC0 gives U+0410, the bytes D0 90. "?" stands for a failed
// conversion, but is also the proper answer for 0x3F.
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

// Keeps a duplicate of the old descriptor to restore later; target stays the caller's to close.
// Nested redirects of one fd must end in reverse order.
Redirect::Redirect(int fd, int target) : fd_(fd), saved_(::dup(fd)) { ::dup2(target, fd); }

Redirect::~Redirect() {
  ::dup2(saved_, fd_);
  ::close(saved_);
}

// A write to this descriptor fails with EBADF, as it is open for reading only.
int OpenUnwritable() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

bool OpenPseudoTerminal(unsigned short columns, int* reader, int* writer) {
  winsize size{};
  size.ws_row = 24;
  size.ws_col = columns;
  if (openpty(reader, writer, nullptr, nullptr, &size) != 0) return false;
  termios raw{};
  ::tcgetattr(*writer, &raw);
  // Without output processing the reader gets the bytes as written, with no "\n" turned into
  // "\r\n".
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  ::tcsetattr(*writer, TCSANOW, &raw);
  return true;
}

// Reads until no writer is left, so the caller closes its own writer first. The reader is closed
// here and must not be used again.
std::string ReadTerminal(int reader) {
  std::string shown;
  char buf[4096];
  for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) {
    shown.append(buf, static_cast<size_t>(n));
  }
  ::close(reader);
  return shown;
}

// Returns the previous mask, which the caller passes back to restore it; the mask holds for the
// whole process.
int SetCreationMask(int mask) { return static_cast<int>(::umask(static_cast<mode_t>(mask))); }

// An flock on a descriptor of the directory itself, as LockDirectory takes it: a second open
// description conflicts even within one process.
intptr_t LockDirectoryAsAnother(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) FailErrno("open", dir, errno);
  // LOCK_NB makes a lock held elsewhere an immediate -1 instead of a wait.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The lock belongs to the open description and goes with its last descriptor.
void ReleaseDirectoryLock(intptr_t lock) { ::close(static_cast<int>(lock)); }

std::string_view OutsideInterruptName() { return "SIGINT"; }

namespace {

// The signals a test names, by their names.
int signalNumber(std::string_view name) {
  static const struct {
    std::string_view name;
    int number;
  } kSignals[] = {{"SIGINT", SIGINT},   {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP},
                  {"SIGQUIT", SIGQUIT}, {"SIGPIPE", SIGPIPE}, {"SIGXFSZ", SIGXFSZ},
                  {"SIGKILL", SIGKILL}};
  for (const auto& s : kSignals) {
    if (s.name == name) return s.number;
  }
  // 0 is no signal to deliver, so callers take it for an unknown name.
  return 0;
}

// A descriptor, closed on exec, for the stream `how` of a child: -1 for none.
int openStream(ChildStream how, const std::string& path, const std::string& binary) {
  int fd = -1;
  switch (how) {
    case ChildStream::kNull:
      fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      break;
    case ChildStream::kFile:
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      break;
    case ChildStream::kClosed:
      return -1;
    // With the reading end closed at once, a write raises SIGPIPE, or fails with EPIPE where that
    // is ignored.
    case ChildStream::kReaderGone: {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) FailErrno("pipe", binary, errno);
      ::close(ends[0]);
      return ends[1];
    }
  }
  if (fd < 0) FailErrno("open", how == ChildStream::kFile ? path : "/dev/null", errno);
  return fd;
}

}  // namespace

bool ChildLimitsAvailable() { return true; }

bool IsSuperuser() { return ::geteuid() == 0; }

// Returns after the fork without waiting for the exec: a program that cannot be started, or a
// limit that cannot be set, shows as exit code 127 from Wait.
Child::Child(const std::string& binary, const std::vector<std::string>& args,
             const std::string& cwd, const ChildOptions& options) {
  // Everything the child needs is made before the fork: between fork and exec only calls
  // that are safe in a copy of a process with threads are made.
  std::vector<int> ignored;
  for (const std::string& name : options.ignored_signals) {
    int number = signalNumber(name);
    if (number == 0) Fail("start %s: no signal %s here", binary, name);
    ignored.push_back(number);
  }
  std::vector<std::string> args_held{binary};
  args_held.insert(args_held.end(), args.begin(), args.end());
  // These pointers lead into args_held, which must not change from here to the exec.
  std::vector<char*> argv;
  for (std::string& a : args_held) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_held;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : options.env) {
      // The "=" check matches whole names: for PATH, "PATH=/bin" is replaced and "PATHEXT=x" kept.
      replaced = replaced || (entry.starts_with(name) && entry.size() > name.size() &&
                              entry[name.size()] == '=');
    }
    if (!replaced) env_held.emplace_back(entry);
  }
  for (const auto& [name, value] : options.env) env_held.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& e : env_held) envp.push_back(e.data());
  envp.push_back(nullptr);
  io_ = MakeTempDir("motrek-child-");
  if (options.out == ChildStream::kFile) out_path_ = JoinPath(io_, "out");
  if (options.err == ChildStream::kFile) err_path_ = JoinPath(io_, "err");
  int in = -1, out = -1, err = -1;
  auto release = [&] {
    for (int fd : {in, out, err}) {
      if (fd >= 0) ::close(fd);
    }
  };
  pid_t pid = -1;
  try {
    in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in < 0) FailErrno("open", "/dev/null", errno);
    out = openStream(options.out, out_path_, binary);
    err = openStream(options.err, err_path_, binary);
    pid = ::fork();
    if (pid < 0) FailErrno("fork", binary, errno);
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the descriptors and the
    // directory are given up here.
    release();
    std::error_code ignored_error;
    std::filesystem::remove_all(FsPath(io_), ignored_error);
    throw;
  }
  if (pid == 0) {
    ::dup2(in, 0);
    if (out >= 0) {
      ::dup2(out, 1);
    } else {
      ::close(1);
    }
    if (err >= 0) {
      ::dup2(err, 2);
    } else {
      ::close(2);
    }
    // The signal mask and ignored signals survive an exec; resetting them keeps the test runner's
    // own settings out of the program.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ}) ::signal(s, SIG_DFL);
    // After the defaults, which would otherwise undo it.
    for (int s : ignored) ::signal(s, SIG_IGN);
    if (::chdir(cwd.c_str()) != 0) _exit(127);
    if (options.file_size_limit > 0) {
      rlim_t n = static_cast<rlim_t>(options.file_size_limit);
      // Soft and hard limit alike, so an ordinary user's program cannot raise it again. A write
      // past it raises SIGXFSZ, or fails with EFBIG where that is ignored.
      struct rlimit limit = {n, n};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
    }
    // This limit counts the processes of the whole user, not just this child's.
    if (options.process_limit > 0) {
      rlim_t n = static_cast<rlim_t>(options.process_limit);
      struct rlimit limit = {n, n};
      if (::setrlimit(RLIMIT_NPROC, &limit) != 0) _exit(127);
    }
    // The user goes last: without the superuser's rights the groups could no longer be changed.
    if (options.drop_superuser && ::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      _exit(127);
    }
    ::execve(binary.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  process_ = pid;
  process_id_ = pid;
  release();
}

// No process outlives its Child, and the output files go with it, so they are read before.
Child::~Child() {
  if (!Ended()) {
    Kill();
    Wait();
  }
  std::error_code ignored;
  std::filesystem::remove_all(FsPath(io_), ignored);
}

namespace {

// An exit with 3 records 3 and 0; an end by SIGKILL records -1 and 9.
void record(int status, int* exit_code, int* ending_signal) {
  *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  *ending_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

}  // namespace

// WNOHANG gives 0 while the program runs. Success also reaps it, so the ending is recorded at
// once: a second waitpid could not get it.
bool Child::Ended() {
  if (ended_) return true;
  int status = 0;
  if (::waitpid(static_cast<pid_t>(process_), &status, WNOHANG) != process_) return false;
  ended_ = true;
  record(status, &exit_code_, &ending_signal_);
  return true;
}

int Child::Wait() {
  if (ended_) return exit_code_;
  int status = 0;
  while (::waitpid(static_cast<pid_t>(process_), &status, 0) < 0) {
    if (errno != EINTR) FailErrno("wait", std::to_string(process_), errno);
  }
  ended_ = true;
  record(status, &exit_code_, &ending_signal_);
  return exit_code_;
}

// Reads the file from its start at each call, so a running program shows what it has written so
// far. Empty for a stream not sent to a file.
std::string Child::Output() const {
  return out_path_.empty() ? "" : File(out_path_, File::Mode::kRead).ReadAll();
}

std::string Child::Errors() const {
  return err_path_.empty() ? "" : File(err_path_, File::Mode::kRead).ReadAll();
}

bool Child::Interrupt() { return Signal("SIGINT"); }

bool Child::Signal(std::string_view name) {
  int number = signalNumber(name);
  // Ended comes before kill because the id of a reaped process may already belong to another.
  return number != 0 && !Ended() && ::kill(static_cast<pid_t>(process_), number) == 0;
}

// Does not wait for the end; Wait then reaps the process and returns -1.
void Child::Kill() {
  if (!Ended()) ::kill(static_cast<pid_t>(process_), SIGKILL);
}

}  // namespace sys::testing
