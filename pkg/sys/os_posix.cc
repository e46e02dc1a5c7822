// The system layer for Linux and the other POSIX systems.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/sys/error.h"
#include "pkg/sys/fault.h"
#include "pkg/sys/os.h"

namespace sys {
namespace {

// A point of the fault injection of test builds (fault.h): a failure placed there is raised
// as the system's own.
void point(fault::Kind kind, std::string_view op, const std::string& path) {
  // FailErrno throws, so a placed failure leaves the caller before its real system call is made
  // and nothing on disk has changed.
  fault::Outcome outcome = fault::At(kind, path);
  if (outcome != fault::Outcome::kPass) FailErrno(op, path, fault::SystemCode(outcome));
}

// Opens again when a signal cuts the call short. O_CLOEXEC keeps the descriptor out of programs
// started by exec, which would otherwise hold on to the file and to a lock taken through it. A
// failure comes back as a negative number with errno still set for the caller.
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
// Read by exitOnSignal, so ExitOnInterrupt sets it before any handler is installed.
volatile sig_atomic_t interrupt_code = 1;

// Writes the prepared line for `sig`, going on after short writes, and gives up on the text if
// standard output fails: the exit must still happen.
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
  // Unlike exit, _exit runs no atexit functions or destructors and flushes no stdio buffers, none
  // of which may be done inside a signal handler.
  _exit(interrupt_code);
}

// Zero stands for no interruption, as no signal has that number. Signals of different kinds
// overwrite one another, so the last one recorded is what InterruptSignal reports.
volatile std::sig_atomic_t received = 0;

void record(int sig) { received = sig; }

constexpr struct {
  int signal;
  const char* name;
} kInterrupts[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};

// Gives `signal` to `handler` with `flags`, unless this process started with it ignored: a
// program run under nohup, or in the background of a shell without job control, stays so.
void handleUnlessIgnored(int signal, void (*handler)(int), int flags) {
  struct sigaction old {};
  // With a null new action sigaction just reports the present one.
  if (sigaction(signal, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) return;
  struct sigaction act {};
  act.sa_handler = handler;
  sigemptyset(&act.sa_mask);
  act.sa_flags = flags;
  sigaction(signal, &act, nullptr);
}

}  // namespace

bool IsPosix() { return true; }

// The result is the caller's own copy, whereas plain localtime would fill a buffer shared by the
// whole process.
std::tm LocalTime(std::time_t t) {
  std::tm out{};
  ::localtime_r(&t, &out);
  return out;
}

std::tm UtcTime(std::time_t t) {
  std::tm out{};
  ::gmtime_r(&t, &out);
  return out;
}

std::string ExecutablePath() {
  std::vector<char> buf(4096);
  // readlink neither ends the text with a zero nor says that it cut it. A full buffer may
  // therefore hold a shortened path: 4096 bytes in a buffer of 4096 are read again with 8192.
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

size_t RootLength(std::string_view path) { return !path.empty() && path[0] == '/' ? 1 : 0; }

// A relative path is put behind the working directory as it stands: "." and ".." are kept and
// links are not resolved (RealPath does that). An empty path gives the working directory with a
// slash at its end.
std::string AbsolutePath(const std::string& path) {
  if (IsAbsolutePath(path)) return path;
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    // ERANGE means that the buffer is too small; any other error would not go away with a larger
    // one.
    if (errno != ERANGE) FailErrno("getcwd", ".", errno);
    buf.resize(buf.size() * 2);
  }
  return JoinPath(buf.data(), path);
}

std::vector<std::string> Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

char PathSeparator() { return '/'; }

bool IsPathSeparator(char c) { return c == '/'; }

bool IsAbsolutePath(std::string_view path) { return !path.empty() && path[0] == '/'; }

// Adds a slash only between a non-empty `dir` that lacks one and `name`, so an empty `dir` gives
// `name` alone. An absolute `name` does not replace `dir`: "a" and "/b" give "a//b".
std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// Returns false if anything lies at the path already, be it a file or a directory, so false does
// not promise a directory. Parents are not created; a missing one is a failure.
bool MakeDir(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return false;
  point(fault::Kind::kCreate, "mkdir", path);
  if (::mkdir(path.c_str(), 0755) != 0) FailErrno("mkdir", path, errno);
  return true;
}

bool PathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// f_bavail counts the blocks an ordinary user may still take, leaving out those reserved for the
// superuser, in units of f_frsize: 1000 blocks of 4096 bytes are 4096000 bytes free. The volume is
// the device number as text, equal for two paths on one file system.
DiskSpace SpaceAt(const std::string& path) {
  struct statvfs fs;
  if (::statvfs(path.c_str(), &fs) != 0) FailErrno("statvfs", path, errno);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) FailErrno("stat", path, errno);
  return {.free = static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize),
          .volume = std::to_string(static_cast<uint64_t>(st.st_dev))};
}

// Returns the system's reason as text, or an empty string if the path can be written. A directory
// must grant search as well as write, since making an entry in it takes both. Nothing is created
// to find out.
std::string WhyNotWritable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
  // The kernel answers for the real user as the write itself would be judged: the mode
  // bits and ACLs, a read-only mount or an immutable file, the superuser's rights included.
  int want = S_ISDIR(st.st_mode) ? W_OK | X_OK : W_OK;
  if (::access(path.c_str(), want) != 0) return std::strerror(errno);
  return "";
}

void SyncPath(const std::string& path) {
  point(fault::Kind::kSync, "fsync", path);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) FailErrno("open", path, errno);
  int rc = ::fsync(fd);
  // The calls to fstat and close below may overwrite errno, so the code of fsync is saved first.
  int err = errno;
  struct stat st;
  bool dir = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  ::close(fd);
  // Some file systems cannot force a directory; they make its entries durable on their own.
  if (rc != 0 && !(dir && err == EINVAL)) FailErrno("fsync", path, err);
}

// `to` is replaced in one step: others see either the old file or the new one. Both must lie on
// one file system. For the new name to outlast a power loss, the directory needs a SyncPath
// afterwards.
void RenameReplacing(const std::string& from, const std::string& to) {
  point(fault::Kind::kRename, "rename", from);
  if (::rename(from.c_str(), to.c_str()) != 0) FailErrno("rename", from, errno);
}

bool OpenFilesCanBeReplaced() { return true; }

// Quotes a word for a POSIX shell where it needs it. Bytes from 0x80 up count as plain, which
// leaves UTF-8 letters unquoted; an empty word becomes '' so that it is not lost.
std::string ConsoleWord(const std::string& arg) {
  bool plain = !arg.empty();
  // As unsigned char, because isalnum is undefined for the negative values a plain char may take.
  for (unsigned char c : arg) {
    if (!(std::isalnum(c) || c >= 0x80 ||
          std::string_view("-_./=:,+@%").find(static_cast<char>(c)) != std::string_view::npos)) {
      plain = false;
    }
  }
  if (plain) return arg;
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') {
      // Nothing can be escaped within single quotes, so the quoting is closed, an escaped quote is
      // added and the quoting opens again: o'neil becomes 'o'\''neil'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A file that is already gone is no failure: the result tells whether this call removed it.
bool RemoveFile(const std::string& path) {
  point(fault::Kind::kRemove, "remove", path);
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  FailErrno("remove", path, errno);
}

void FailCode(std::string_view op, const std::string& path, const std::error_code& error) {
  FailErrno(op, path, error.value());
}

std::string RealPath(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, so it is copied and then
  // released with free.
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) FailErrno("realpath", path, errno);
  std::string out = real;
  std::free(real);
  return out;
}

bool LockDirectory(const std::string& dir) {
  // Two descriptors of one directory would each hold a lock of their own and the second
  // would conflict with the first: each directory is locked once, its descriptor kept open
  // to the end of the process.
  struct Held {
    dev_t dev;
    ino_t ino;
  };
  // Directories are known by device and inode, not by name, so "Fleet" and "Fleet/" are recognised
  // as the same one.
  static std::vector<Held> held;
  int fd = openRetrying(dir, O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) FailErrno("open", dir, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    FailErrno("stat", dir, err);
  }
  for (const Held& h : held) {
    if (h.dev == st.st_dev && h.ino == st.st_ino) {
      ::close(fd);
      return true;
    }
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    // Another holder has the directory. This is an ordinary answer, told apart from the failures
    // that throw.
    if (err == EWOULDBLOCK) return false;
    FailErrno("lock", dir, err);
  }
  // `fd` is left open on purpose: closing it would release the lock.
  held.push_back({st.st_dev, st.st_ino});
  return true;
}

std::string MakeTempDir(std::string_view prefix) {
  std::string tmpl = JoinPath(std::filesystem::temp_directory_path().string(), prefix);
  tmpl += ".XXXXXX";
  // mkdtemp replaces the six X's in place, hence the writable data(), and creates the directory
  // open to its owner alone.
  if (::mkdtemp(tmpl.data()) == nullptr) FailErrno("mkdtemp", tmpl, errno);
  return tmpl;
}

int CreationMask() {
  // The mask can be read only by setting another, so it is put back at once. For that moment it is
  // 0 for the whole process, and a file created by another thread would get its full mode bits.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<int>(mask);
}

// Lowers or raises the soft limit and keeps the hard one as read. Asking for more than the hard
// limit makes setrlimit fail, and the result is false.
bool CapAddressSpace(int64_t bytes) {
  rlimit cap{};
  if (::getrlimit(RLIMIT_AS, &cap) != 0) return false;
  cap.rlim_cur = static_cast<rlim_t>(bytes);
  return ::setrlimit(RLIMIT_AS, &cap) == 0;
}

// `bits` matter only in the modes that create a file, and the process's umask is taken off them.
// kCreateNew ignores them and uses 0600. kWrite and kAppend need an existing file and keep its
// content.
File::File(const std::string& path, Mode mode, int bits) : path_(path) {
  int flags = 0;
  switch (mode) {
    case Mode::kRead:
      flags = O_RDONLY;
      break;
    case Mode::kCreate:
      flags = O_WRONLY | O_CREAT | O_TRUNC;
      break;
    case Mode::kCreateNoFollow:
      flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW;
      break;
    case Mode::kCreateNew:
      // O_EXCL makes the open fail if the name exists, so the file is certain to be this call's
      // own.
      flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
      break;
    case Mode::kWrite:
      flags = O_WRONLY | O_NOFOLLOW;
      break;
    case Mode::kAppend:
      flags = O_WRONLY | O_APPEND;
      break;
  }
  if (flags & O_CREAT) point(fault::Kind::kCreate, "open", path);
  int fd = openRetrying(path, flags, mode == Mode::kCreateNew ? 0600 : static_cast<unsigned>(bits));
  if (fd < 0) FailErrno("open", path_, errno);
  handle_ = fd;
}

// An error of close is dropped here, as a destructor must not throw. Call Close() first where a
// late write error has to be noticed.
File::~File() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

void File::Close() {
  int fd = static_cast<int>(handle_);
  // Cleared before the close, so that the destructor does not close the number a second time when
  // FailErrno throws; by then it could belong to another file.
  handle_ = -1;
  if (::close(fd) != 0) FailErrno("close", path_, errno);
}

int64_t File::Size() const {
  struct stat st;
  if (::fstat(static_cast<int>(handle_), &st) != 0) FailErrno("fstat", path_, errno);
  return st.st_size;
}

void File::WriteAll(std::string_view data) {
  fault::Outcome outcome = fault::At(fault::Kind::kWrite, path_);
  // A disk that fills takes part of a write before it refuses the rest; a failing one none.
  if (outcome == fault::Outcome::kNoSpace) data = data.substr(0, data.size() / 2);
  if (outcome == fault::Outcome::kIoError || outcome == fault::Outcome::kBusy) data = {};
  while (!data.empty()) {
    ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) FailErrno("write", path_, errno);
    // write may take less than it was given; the rest goes round again.
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (outcome != fault::Outcome::kPass) FailErrno("write", path_, fault::SystemCode(outcome));
}

// Reads from the present position, not from the start, up to the end of the file.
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

// May return fewer bytes than asked; for a `size` above 0, a result of 0 means the end of the
// file.
size_t File::Read(char* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(static_cast<int>(handle_), buf, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) FailErrno("read", path_, errno);
    return static_cast<size_t>(n);
  }
}

// The position of the descriptor does not move, so a later write without O_APPEND goes on from
// where it was, even past the new end.
void File::Truncate(int64_t size) {
  point(fault::Kind::kTruncate, "truncate", path_);
  if (::ftruncate(static_cast<int>(handle_), size) != 0) FailErrno("truncate", path_, errno);
}

int File::ModeBits() const {
  struct stat st;
  if (::fstat(static_cast<int>(handle_), &st) != 0) FailErrno("stat", path_, errno);
  // Keeps the permission, set-id and sticky bits and drops the file type.
  return static_cast<int>(st.st_mode & 07777);
}

// Unlike the bits given on creation, these are not reduced by the umask.
void File::SetModeBits(int bits) {
  if (::fchmod(static_cast<int>(handle_), static_cast<unsigned>(bits)) != 0) {
    FailErrno("chmod", path_, errno);
  }
}

void File::TakeOwnerOf(const std::string& other) {
  struct stat owner;
  if (::stat(other.c_str(), &owner) != 0 || owner.st_uid == ::geteuid()) return;
  // Only the superuser can give a file away; others own it already, and keep it.
  [[maybe_unused]] int ignored = ::fchown(static_cast<int>(handle_), owner.st_uid, owner.st_gid);
}

void File::Sync() {
  point(fault::Kind::kSync, "fsync", path_);
  if (::fsync(static_cast<int>(handle_)) != 0) FailErrno("fsync", path_, errno);
}

// A program can be started with these descriptors closed. The next file opened would then take
// number 1 or 2 and receive whatever is printed, so this has to run before other files are opened.
// O_CLOEXEC is left out so that child programs inherit the streams.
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

// The old content is kept and writing starts at offset 0: "n\n" over "old\n" leaves "n\nd\n". The
// caller owns the descriptor and closes it.
int OpenForWritingNoFollow(const std::string& path, unsigned mode) {
  point(fault::Kind::kCreate, "open", path);
  int fd = openRetrying(path, O_WRONLY | O_CREAT | O_NOFOLLOW, mode);
  if (fd < 0) FailErrno("open", path, errno);
  return fd;
}

// Reports failure by its result instead of throwing; part of the data may have been written by
// then.
bool WriteToDescriptor(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void CloseDescriptor(int fd) { ::close(fd); }

void TruncateDescriptor(int fd, int64_t size, const std::string& path) {
  point(fault::Kind::kTruncate, "truncate", path);
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) FailErrno("truncate", path, errno);
}

void ExitOnInterrupt(const std::function<std::string(std::string_view)>& line_for, int code) {
  interrupt_code = code;
  for (InterruptLine& line : interrupt_lines) {
    // Called now, once for each signal, and not when the signal arrives. Text beyond the 512 bytes
    // of the buffer is cut off.
    std::string text = line_for(line.name);
    line.size = std::min(text.size(), sizeof line.text);
    std::memcpy(line.text, text.data(), line.size);
  }
  for (const InterruptLine& line : interrupt_lines)
    handleUnlessIgnored(line.signal, exitOnSignal, 0);
}

void CatchInterrupts() {
  // Restarted calls keep the work in progress from failing half-way; the handler gives the
  // signal back to its default after the first one, so a second one ends the process.
  for (const auto& interrupt : kInterrupts) {
    handleUnlessIgnored(interrupt.signal, record, SA_RESTART | SA_RESETHAND);
  }
}

// The view is of a string constant and stays valid after ForgetInterrupt.
std::string_view InterruptSignal() {
  for (const auto& interrupt : kInterrupts) {
    if (received == interrupt.signal) return interrupt.name;
  }
  return "";
}

void ForgetInterrupt() { received = 0; }

// An unknown name raises nothing. Once CatchInterrupts has handled a signal, its default action is
// back, so raising it again ends the process unless CatchInterrupts was called anew.
void RaiseInterrupt(std::string_view name) {
  for (const auto& interrupt : kInterrupts) {
    if (name == interrupt.name) ::raise(interrupt.signal);
  }
}

// By default both signals end the process. Ignored, they let write fail with EFBIG or EPIPE, which
// WriteAll throws and WriteToDescriptor returns as false.
void IgnoreWriteSignals() {
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
}

void SetUpStdStreams() { ReopenClosedStdStreams(); }

bool IsTerminal(int fd) { return ::isatty(fd) != 0; }

bool TerminalMovesCursor(int fd) {
  if (!IsTerminal(fd)) return false;
  const char* term = std::getenv("TERM");
  if (term == nullptr) return false;
  std::string_view name(term);
  // The families of terminals that follow the ANSI sequences a status line uses; anything
  // else (dumb, a printing terminal, an emulator of an unknown kind) gets plain lines.
  static constexpr std::string_view kKnown[] = {
      "xterm",   "screen", "tmux",   "linux",   "vt1",   "vt2",     "vt3",        "vt4",   "vt5",
      "rxvt",    "ansi",   "cygwin", "konsole", "gnome", "putty",   "alacritty",  "kitty", "foot",
      "wezterm", "st",     "iterm",  "mintty",  "eterm", "contour", "ms-terminal"};
  for (std::string_view known : kKnown) {
    // Compares beginnings: "xterm-256color" matches "xterm" and "vt100" matches "vt1", while
    // "dumb" matches none.
    if (name.substr(0, known.size()) == known) return true;
  }
  return false;
}

// 0 means that the width is unknown: `fd` is no terminal, or the terminal does not tell its size.
int TerminalColumns(int fd) {
  struct winsize size {};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

namespace fault {

int SystemCode(Outcome outcome) {
  switch (outcome) {
    case Outcome::kPass:
      return 0;
    case Outcome::kNoSpace:
      return ENOSPC;
    case Outcome::kIoError:
      return EIO;
    case Outcome::kBusy:
      return EBUSY;
  }
  // Reached only by a value outside the enumeration. With no default case above, the compiler can
  // warn when a new outcome is not handled.
  return EIO;
}

// Ends the process as a crash would: no handler, destructor or flush of buffers runs.
void KillThisProcess() {
  ::kill(::getpid(), SIGKILL);
  _exit(137);  // never reached: SIGKILL cannot be caught
}

}  // namespace fault

}  // namespace sys
