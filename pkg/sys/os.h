#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// What differs between the systems motrek runs on, behind one interface: os_posix.cc
// implements it for Linux and the other POSIX systems, os_win32.cc for Windows, and the
// build compiles the one that fits. Code elsewhere asks here instead of testing the system.
//
// Every path taken or given here is UTF-8, whatever the system's own encoding of names.
// Failures throw sys::Failure as "OP PATH: TEXT", with the same TEXT for the same cause on
// every system where the C library has a text for it ("No such file or directory").
namespace sys {

// True on a POSIX system: files carry mode bits under a umask, processes get POSIX signals
// and resource limits, terminals are pseudo-terminals. Tests of such things skip themselves
// where this is false.
bool IsPosix();

// The calendar time of `t` in the local time zone, and in UTC, safe on any thread.
std::tm LocalTime(std::time_t t);
std::tm UtcTime(std::time_t t);

// The full path of the running executable.
std::string ExecutablePath();

// Sets the environment variable `name` to `value` for this process and the ones it starts;
// UnsetEnv removes it.
void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);

// The separator the system writes between the parts of a path: '/', or '\' on Windows.
char PathSeparator();

// True for a character that ends a part of a path: '/', and on Windows '\' too.
bool IsPathSeparator(char c);

// True for a path that names the same file whatever the working directory: "/x" on POSIX;
// "C:\x", "C:/x" and UNC names ("\\server\share\x") on Windows, where "C:x" (relative to
// the working directory of drive C) and "\x" (relative to the working drive) are not.
bool IsAbsolutePath(std::string_view path);

// `name` inside the directory `dir`, with one separator between them: none is added after a
// separator already there, nor after a bare drive ("C:" names a place, not a directory part
// that needs closing), nor to an empty `dir`, which leaves `name` alone.
std::string JoinPath(std::string_view dir, std::string_view name);

// The length of the part of `path` that names where it starts rather than a directory in it:
// "/" on POSIX; on Windows "C:\" (or "C:/"), a bare "C:", a leading "\" alone, and for a UNC
// name "\\server\share\" (or "\\server\share" at the end). 0 for a relative path.
size_t RootLength(std::string_view path);

// `path` made absolute against the current directory (on Windows, against the working
// directory of the drive it names, or of the current drive), without cleaning it further.
// Throws Failure when the current directory cannot be learned.
std::string AbsolutePath(const std::string& path);

// The command-line arguments as UTF-8, whatever the system's code page: on Windows they are
// taken from the wide command line, since `argv` holds them in the ANSI code page, where a
// name outside it is lost.
std::vector<std::string> Arguments(int argc, char** argv);

// The path as std::filesystem takes it, and back. A narrow std::string given to
// std::filesystem::path is read in the system's ANSI code page on Windows: go through these.
inline std::filesystem::path FsPath(std::string_view utf8) {
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}
inline std::string Utf8Path(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

// Makes the directory `path` (one level; its parent must exist), with bits 0755 before the
// umask where files carry mode bits. Returns false, doing nothing, when something already
// lies at `path`.
bool MakeDir(const std::string& path);

// True when something (a file, a directory, ...) lies at `path`.
bool PathExists(const std::string& path);

// Forces the file or directory at `path`, its content and its entries, to the disk. Where
// the system cannot force a directory (Windows, and file systems that make their entries
// durable on their own), a directory that exists is left as it is.
void SyncPath(const std::string& path);

// The room on the file system that holds the existing file or directory `path`: the bytes
// this process may still write there, and a name of that file system, the same for two paths
// on one file system and different for two. Throws Failure with the system's text.
struct DiskSpace {
  int64_t free = 0;
  std::string volume;
};
DiskSpace SpaceAt(const std::string& path);

// Why this process could not write at the existing `path`: a directory, where it would make,
// rename and remove files, or a file it would open for writing. "" when it could; else the
// system's text ("Permission denied", "Read-only file system"). On POSIX systems the system
// is asked and nothing is written; Windows answers only by trying, so there a directory gets
// a hidden file that is deleted as it is closed.
std::string WhyNotWritable(const std::string& path);

// Takes an exclusive lock on the directory `dir` for the rest of the process, so that a
// second process that asks for it learns that the first is at work there. Returns false,
// taking nothing, when another process holds it; true when this process holds it now,
// already holding it being no conflict. Throws Failure with the system's text when the
// directory cannot be opened or locked. The system drops the lock however the process ends.
// On POSIX systems it is an flock on a read-only descriptor of the directory itself: no file
// is made. Windows locks no directory: there it is the file "motrek.lock" made in it
// (hidden), opened without sharing and deleted when closed; a file left behind by a process
// the system could not close (a power cut) is simply taken over.
bool LockDirectory(const std::string& dir);

// Renames the file at `from` to `to`, replacing a file there, and as one step where the
// system can: a reader sees the old file or the new one.
void RenameReplacing(const std::string& from, const std::string& to);

// False where a file that a program holds open cannot be removed or renamed over (Windows,
// for files opened without sharing their deletion, as SQLite opens its databases): there
// RenameReplacing and RemoveFile fail with EBUSY while another program holds the file.
bool OpenFilesCanBeReplaced();

// `arg` as one word of a command an administrator types at the system's console, for the
// tool to show a command to run: as it is when it is made of characters no console treats
// specially, else quoted for a POSIX shell (single quotes) or for the Windows console and
// its programs' argument parsing (double quotes).
std::string ConsoleWord(const std::string& arg);

// Removes the file at `path`; false when there was none. Throws SystemFailure otherwise.
bool RemoveFile(const std::string& path);

// Throws the failure of `op` on `path` for `error`, a code the standard library's file
// system functions gave, worded and numbered as FailErrno does where the system's code has
// an errno counterpart.
[[noreturn]] void FailCode(std::string_view op, const std::string& path,
                           const std::error_code& error);

// The path of the file `path` names, with every link followed and made absolute. Throws
// Failure with the system's text when it does not exist.
std::string RealPath(const std::string& path);

// Makes a new, empty directory under the system's temporary directory (which TMPDIR, or
// TMP on Windows, may move), named `prefix` and a random part, and returns its path.
std::string MakeTempDir(std::string_view prefix);

// The permission bits a new file is denied (the umask); 0 where files carry no mode bits.
int CreationMask();

// Caps the address space of this process at `bytes`, so that allocations past it fail.
// Returns false where the system has no such cap for a process to put on itself.
bool CapAddressSpace(int64_t bytes);

// A file opened for binary reads or writes: bytes pass unchanged, "\n" stays "\n" and
// Ctrl-Z is an ordinary byte. Other processes may read, write, rename or delete it while it
// is open. Close() reports the failure of the final close, which is where some file systems
// first tell about a failed write; the destructor only releases.
class File {
 public:
  enum class Mode {
    kRead,            // an existing file, from its start
    kCreate,          // created (bits 0755 before the umask) or emptied, written from its start
    kCreateNoFollow,  // as kCreate, but a symbolic link at the path is refused, not followed
    kCreateNew,       // a new file (bits 0600), never one that exists, nor a link: else throws
    kWrite,           // an existing file, not a link, written from its start, not emptied
    kAppend,          // an existing file, written at its end
  };

  // `bits`: the permission bits a file that kCreate or kCreateNoFollow makes gets, less the
  // umask, where files carry them.
  File(const std::string& path, Mode mode, int bits = 0755);
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  const std::string& path() const { return path_; }

  // The file's length in bytes.
  int64_t Size() const;
  // Writes all of `data`, or throws.
  void WriteAll(std::string_view data);
  // Reads from the current place to the end.
  std::string ReadAll();
  // Reads up to `size` bytes into `buf` from the current place; 0 at the end.
  size_t Read(char* buf, size_t size);
  // Forces what was written to the disk.
  void Sync();
  // Cuts the file to `size` bytes.
  void Truncate(int64_t size);
  // The permission bits of the file (07777) where files carry them; 0 elsewhere.
  int ModeBits() const;
  // Gives the file the permission bits `bits` where files carry them; elsewhere nothing.
  void SetModeBits(int bits);
  // Gives the file the owner and group of the file at `other` where files have such owners
  // and the process may give them away (the superuser); elsewhere, or when `other` is
  // missing, nothing.
  void TakeOwnerOf(const std::string& other);
  void Close();

 private:
  std::string path_;
  intptr_t handle_;  // a descriptor, or a Windows HANDLE; -1 when closed
};

// Opens every standard stream (input, output, error) that is closed at start on the null
// device, so that no file the tool opens later takes its number: a log file that became the
// standard output would receive every line twice. Call it before anything opens a file.
void ReopenClosedStdStreams();

// Opens `path` for writing, creating it with `mode` (before the umask, where files carry
// mode bits) when it is missing and leaving its content; a symbolic link at `path` is
// refused, never followed, so a link planted in a shared directory cannot redirect the
// write. Returns a C library descriptor (closed on exec; binary on Windows, where other
// processes may still read the file). Throws Failure with the system's text.
int OpenForWritingNoFollow(const std::string& path, unsigned mode);

// Writes all of `data` to the C library descriptor `fd`, going on after an interrupted or
// partial write. Returns false when a write fails (a closed pipe, a full disk): the callers
// are the console and the log, which have nowhere left to report it.
bool WriteToDescriptor(int fd, std::string_view data);

// Closes the C library descriptor `fd` (with its Windows handle).
void CloseDescriptor(int fd);

// Cuts the file open as the descriptor `fd` to `size` bytes. Throws Failure as
// "truncate PATH: TEXT", `path` being the file's name for the message.
void TruncateDescriptor(int fd, int64_t size, const std::string& path);

// On SIGINT, SIGTERM or SIGHUP, and on Windows on Ctrl-C, Ctrl-Break and the closing of the
// console window (which count as SIGINT, SIGINT and SIGHUP): writes the line
// `line_for(signal name)` made now, for each of them, to the standard output and ends the
// process at once with `code`, with no other work done. A signal ignored when this is called
// stays ignored.
void ExitOnInterrupt(const std::function<std::string(std::string_view)>& line_for, int code);

// Makes interruptions ask the process to stop instead of ending it: SIGINT, SIGTERM and
// SIGHUP, and on Windows Ctrl-C ("SIGINT"), Ctrl-Break ("SIGBREAK"), the closing of the
// console window ("SIGHUP"), a logoff or a shutdown ("SIGTERM"). The handler only records
// the name for InterruptSignal; the caller stops at its next safe point, where what it
// wrote is whole. Where the system ends the process a few seconds after telling it (a
// console window being closed, a logoff), the process is held for those seconds so that the
// caller can reach that point and end it itself. A second interruption of the same kind ends
// the process at once; one that is ignored when this is called stays ignored.
void CatchInterrupts();

// The name of the interruption that asked the process to stop ("SIGINT"), or "" when none
// did.
std::string_view InterruptSignal();

// Forgets the interruption, as at the start of the process; for tests that interrupt
// themselves.
void ForgetInterrupt();

// Asks this process to stop as an interruption of the kind `name` (one InterruptSignal gives)
// would; for tests of what follows.
void RaiseInterrupt(std::string_view name);

// Keeps the signals that end a process whose write fails (a pipe closed by its reader, a
// file-size limit) from ending this one, so that the failing write returns its error and the
// tool reports it. Nothing to do where writes raise no signal.
void IgnoreWriteSignals();

// Prepares the standard streams for output made of UTF-8 lines with their own line ends:
// ReopenClosedStdStreams, then, on Windows, binary streams (no "\r" added before "\n") and,
// on a console, UTF-8 output and virtual-terminal sequences, the console's own code page
// being put back at exit.
void SetUpStdStreams();

// True when the descriptor `fd` (0, 1 or 2) is a terminal that shows the sequences of a
// status line ("\r", "\x1b[K"): on Windows a console that SetUpStdStreams could turn to
// virtual-terminal processing, not a file, a pipe or the null device.
bool IsTerminal(int fd);

// The columns of the terminal at `fd`, or 0 when it is none or does not tell.
int TerminalColumns(int fd);

// True when the terminal at `fd` is known to move its cursor and erase as a status line and
// a line rewritten in place need ("\r", "\x1b[K", "\x1b[A"): on POSIX systems a terminal whose
// TERM names a kind that does (not "dumb", not unset, not one unknown); on Windows what
// IsTerminal says.
bool TerminalMovesCursor(int fd);

}  // namespace sys
