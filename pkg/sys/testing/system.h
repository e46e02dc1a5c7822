#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/sys/os.h"

// What only the tests need of the system: running a program and watching it, terminals,
// redirections, locks taken as another process. Some of it only some systems have: tests ask
// sys::IsPosix() first and skip themselves where it is false.
namespace sys::testing {

// What a program run by RunProcess left: its exit code (-1 when a signal ended it) and
// everything it wrote to its standard output and its error stream.
struct ProcessResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the program `binary` with the arguments `args` (its first argument, argv[0], is
// `binary` itself) in the directory `cwd`, or the current one when `cwd` is empty, with the
// null device as its standard input and this process's environment, waits for it and
// collects its outputs. On Windows the arguments reach the program as its C library splits a
// command line, whatever spaces, quotes and backslashes they hold. Throws Failure when the
// program cannot be started.
ProcessResult RunProcess(const std::string& binary, const std::vector<std::string>& args,
                         const std::string& cwd = "");

// Runs `binary` with `args` in `cwd`, its error stream on a pseudo-terminal of `columns`
// columns and its standard output there too when `out_on_terminal`, else in a file; the
// standard input is the null device. `err` is what the terminal received, `out` the file's
// content. `term` is the program's TERM, the kind of terminal it is told it writes to ("" for
// none). Throws Failure where the system has no pseudo-terminals.
ProcessResult RunOnTerminal(const std::string& binary, const std::vector<std::string>& args,
                            const std::string& cwd, unsigned short columns, bool out_on_terminal,
                            const std::string& term = "xterm");

// How InterruptRun interrupts a program: the interruption a user gives from outside, and the
// name the program's InterruptSignal gives it. On POSIX systems SIGINT; on Windows a
// Ctrl-Break event sent to the console process group the program was started in ("SIGBREAK":
// Ctrl-C cannot be sent to another group).
std::string_view OutsideInterruptName();

// Runs `binary` with `args` in `cwd` (the null device as its standard input and error
// stream), held at each of its points that `hold_at` names (a fault's "hold" from some point
// on, pkg/sys/fault.h, its file in `cwd`); at the first where its standard output holds
// `marker` and `ready` says so, interrupts it as OutsideInterruptName says, and waits for
// it. Returns its exit code, -1 when a signal ended it, and its output in `out`. Sets
// `*sent` to whether the interruption was delivered: false where the system could not
// deliver it (a Windows test process with no console), the program then being ended.
int InterruptRun(const std::string& binary, const std::vector<std::string>& args,
                 const std::string& cwd, const std::string& hold_at, const std::string& marker,
                 const std::function<bool()>& ready, std::string* out, bool* sent);

// Points the C library descriptor `fd` (0, 1 or 2) at what `target` is open on until the
// object goes away, when `fd` is put back.
class Redirect {
 public:
  Redirect(int fd, int target);
  Redirect(const Redirect&) = delete;
  Redirect& operator=(const Redirect&) = delete;
  ~Redirect();

 private:
  int fd_;
  int saved_;
};

// The null device opened for reading only, as a C library descriptor: every write to it
// fails. Close it with CloseDescriptor.
int OpenUnwritable();

// Opens a pseudo-terminal of `columns` columns that passes the bytes written to it
// unchanged ("\n" gets no "\r"): `*writer` is the end a program writes to, `*reader` the
// end ReadTerminal reads. False where the system has none.
bool OpenPseudoTerminal(unsigned short columns, int* reader, int* writer);

// Reads what reached the terminal until it has no writer left, and closes `reader`.
std::string ReadTerminal(int reader);

// Sets the umask to `mask` and returns the one before, where files carry mode bits;
// elsewhere does nothing and returns 0.
int SetCreationMask(int mask);

// Takes the lock LockDirectory takes on `dir` as another process would, and returns a
// handle to give ReleaseDirectoryLock; -1 when another holder has it.
intptr_t LockDirectoryAsAnother(const std::string& dir);
void ReleaseDirectoryLock(intptr_t lock);

// The byte `byte` of Windows-1251 as UTF-8, decoded by the system's own converter (the C
// library's iconv, or the Windows API) as an outside reference; "?" when it has none or
// the byte maps to nothing.
std::string SystemDecode1251(unsigned char byte);

}  // namespace sys::testing

namespace sys::testing {

// Where a Child's standard output or error stream goes.
enum class ChildStream {
  kNull,        // the null device
  kFile,        // a file of the Child's own, read so far by Output() or Errors()
  kClosed,      // no stream at all, as a program started detached has
  kReaderGone,  // a pipe whose reader has gone before the program starts: every write fails
};

// How a Child is started. The limits, the ignored signals and the giving up of the
// superuser's rights are applied before the program starts, where ChildLimitsAvailable()
// says the system has them; Child refuses to start with them elsewhere.
struct ChildOptions {
  ChildStream out = ChildStream::kNull;
  ChildStream err = ChildStream::kNull;
  // The largest file the program may write, in bytes (0: no limit); a write past it raises
  // SIGXFSZ, at its default disposition.
  int64_t file_size_limit = 0;
  // How many processes the user may have (0: no limit); a thread counts as one.
  int64_t process_limit = 0;
  // Run as the unprivileged user and group 65534 when this process is the superuser, whom
  // the limits above do not hold.
  bool drop_superuser = false;
  // Signals ("SIGINT") the program starts with ignored, as under nohup. Every other signal an
  // interruption or a failed write raises starts at its default, whatever this process has.
  std::vector<std::string> ignored_signals;
  // Variables set in the program's environment beside this process's own.
  std::vector<std::pair<std::string, std::string>> env;
};

// True where ChildOptions' limits, ignored signals and giving up of the superuser's rights
// can be applied: POSIX systems.
bool ChildLimitsAvailable();

// True when this process runs as the superuser, who may write any file whatever its mode.
bool IsSuperuser();

// A program running in the background while a test watches it: started with its standard
// input on the null device, in a new process group on Windows (so that an interruption sent
// to it reaches it alone). A Child still running when the object goes away is killed and
// waited for.
class Child {
 public:
  // Starts `binary` with `args` in `cwd`. Throws Failure when it cannot be started.
  Child(const std::string& binary, const std::vector<std::string>& args, const std::string& cwd,
        const ChildOptions& options = {});
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // True once the program has ended.
  bool Ended();
  // What the program wrote to its standard output, or error stream, so far: "" unless it
  // goes to a file (ChildStream::kFile).
  std::string Output() const;
  std::string Errors() const;
  // Interrupts the program as OutsideInterruptName() says. False when the system could not
  // deliver it (a Windows test process with no console), the program going on.
  bool Interrupt();
  // Sends the POSIX signal `name` ("SIGTERM", "SIGHUP"). False where the system has no such
  // signals, or that one, or the program has ended.
  bool Signal(std::string_view name);
  // Ends the program at once, with no chance to do anything more (SIGKILL, or
  // TerminateProcess with the exit code -1).
  void Kill();
  // Waits for the program's end and returns its exit code: -1 when a signal, or Kill(),
  // ended it.
  int Wait();
  // The POSIX signal that ended the program, after Wait(); 0 when none did.
  int EndingSignal() const { return ending_signal_; }

 private:
  intptr_t process_ = -1;  // a process id, or a Windows process HANDLE
  intptr_t process_id_ = 0;
  bool ended_ = false;
  int exit_code_ = -1;
  int ending_signal_ = 0;
  std::string io_;  // the directory of the output files
  std::string out_path_, err_path_;
};

// Watches `child` until it ends, reading its standard output (ChildStream::kFile) every 20
// ms: once that holds `marker` and `ready` says so, calls `act`, once. Returns whether it did.
bool ActWhenOutputHolds(Child& child, const std::string& marker, const std::function<bool()>& ready,
                        const std::function<void()>& act);

// Waits until something lies at `path` or `child` has ended, and says whether it lies there:
// the file a fault's "hold" makes when the run reaches its point (pkg/sys/fault.h), so that a
// test acts on the run exactly there.
bool WaitForPath(Child& child, const std::string& path);
// The same, with `ended` saying whether the program has ended.
bool WaitForPath(const std::string& path, const std::function<bool()>& ended);

// Takes `child`, started with a hold at every point from some on ("create:1+:hold:..." and
// MOTREK_FAULT_HOLD=`held`, pkg/sys/fault.h), from one hold to the next until it ends: at
// each, until `act` says it acted (a kill, a signal), asks it, then lets the program go on.
// Every decision is made with the program standing at an exact point, whatever the speed
// of the machine. Returns whether `act` acted.
bool ActAtHolds(Child& child, const std::string& held, const std::function<bool()>& act);

}  // namespace sys::testing
