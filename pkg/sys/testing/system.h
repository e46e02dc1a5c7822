#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/sys/os.h"

// Test support for what only some systems have. Tests ask sys::IsPosix() first and skip
// themselves where it is false.
namespace sys::testing {

// Runs `binary` with `args` in `cwd`, its error stream on a pseudo-terminal of `columns`
// columns and its standard output there too when `out_on_terminal`, else in a file; the
// standard input is the null device. `err` is what the terminal received, `out` the file's
// content. Throws Failure where the system has no pseudo-terminals.
ProcessResult RunOnTerminal(const std::string& binary, const std::vector<std::string>& args,
                            const std::string& cwd, unsigned short columns, bool out_on_terminal);

// How InterruptRun interrupts a program: the interruption a user gives from outside, and the
// name the program's InterruptSignal gives it. On POSIX systems SIGINT; on Windows a
// Ctrl-Break event sent to the console process group the program was started in ("SIGBREAK":
// Ctrl-C cannot be sent to another group).
std::string_view OutsideInterruptName();

// Runs `binary` with `args` in `cwd` (the null device as its standard input and error
// stream), reading its standard output as it comes into `out`; once that holds `marker` and
// `ready` says so, interrupts it as OutsideInterruptName says, and waits for it. Returns its
// exit code, -1 when a signal ended it. Sets `*sent` to whether the interruption was
// delivered: false where the system could not deliver it (a Windows test process with no
// console), the program then being ended.
int InterruptRun(const std::string& binary, const std::vector<std::string>& args,
                 const std::string& cwd, const std::string& marker,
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
