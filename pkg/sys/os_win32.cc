// The system layer for Windows. Names cross the Windows API as UTF-16 ("wide") strings,
// converted from and to UTF-8 here, so that no name depends on the ANSI code page.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

// After windows.h, which it needs.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "pkg/sys/error.h"
#include "pkg/sys/fault.h"
#include "pkg/sys/os.h"

namespace sys {
namespace {

// The C library's errno value for a Windows error, so that a message reads as it does on
// POSIX systems; 0 when none means the same.
int errnoOf(DWORD err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_IO_DEVICE:
    case ERROR_CRC:
    case ERROR_WRITE_FAULT:
    case ERROR_READ_FAULT:
    case ERROR_GEN_FAILURE:
      return EIO;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_NO_UNICODE_TRANSLATION:
      return EILSEQ;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EBUSY;
    default:
      return 0;
  }
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

// The system's own text for an error that has no errno counterpart, without the full stop
// and line end Windows puts after it.
std::string systemText(DWORD err) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, err, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n > 0 ? narrow(std::wstring_view(buf, n)) : std::string();
  ::LocalFree(buf);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = "Windows error " + std::to_string(err);
  return text;
}

bool isDirectory(const std::wstring& path) {
  DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Throws the failure of `op` on `path` for Windows error `err`. A directory refused where a
// file was meant reads "Is a directory", as on POSIX systems. An error without an errno
// counterpart (a failing disk, a share gone away) is still the system's failure on that path,
// with errno 0: whoever tells a system's failure from a bad input must see it as one.
[[noreturn]] void failWin(std::string_view op, const std::string& path, const std::wstring& wide,
                          DWORD err) {
  if ((err == ERROR_ACCESS_DENIED || err == ERROR_INVALID_FUNCTION) && isDirectory(wide)) {
    FailErrno(op, path, EISDIR);
  }
  if (int e = errnoOf(err)) FailErrno(op, path, e);
  throw SystemFailure(Sprintf("%s %s: %s", op, path, systemText(err)), 0, path);
}

std::wstring wide(std::string_view op, const std::string& path) {
  if (path.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(),
                                static_cast<int>(path.size()), nullptr, 0);
  if (n <= 0) FailErrno(op, path, EILSEQ);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()),
                        out.data(), n);
  return out;
}

HANDLE handleOf(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool isDriveLetter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

// Opens `path` for writing with CreateFileW's `disposition`, refusing a symbolic link (or
// any other reparse point, such as a junction) at `path` instead of following it: the link
// itself is opened, seen for what it is, and closed, as O_NOFOLLOW fails on POSIX systems.
HANDLE openNoFollow(const std::string& path, const std::wstring& w, DWORD disposition) {
  HANDLE h = ::CreateFileW(w.c_str(), GENERIC_WRITE, kShareAll, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) failWin("open", path, w, ::GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) {
    DWORD err = ::GetLastError();
    ::CloseHandle(h);
    failWin("open", path, w, err);
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    ::CloseHandle(h);
    FailErrno("open", path, ELOOP);
  }
  return h;
}

// The lines ExitOnInterrupt writes, made before its handler is installed, and the code it
// ends the process with.
struct InterruptLine {
  DWORD event;
  const char* name;
  std::string text;
};
InterruptLine interrupt_lines[] = {{CTRL_C_EVENT, "SIGINT", {}},
                                   {CTRL_BREAK_EVENT, "SIGBREAK", {}},
                                   {CTRL_CLOSE_EVENT, "SIGHUP", {}},
                                   {CTRL_LOGOFF_EVENT, "SIGTERM", {}},
                                   {CTRL_SHUTDOWN_EVENT, "SIGTERM", {}}};
UINT interrupt_code = 1;

BOOL WINAPI exitOnEvent(DWORD event) {
  for (const InterruptLine& line : interrupt_lines) {
    if (line.event != event) continue;
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD written = 0;
    if (out != nullptr && out != INVALID_HANDLE_VALUE && !line.text.empty()) {
      ::WriteFile(out, line.text.data(), static_cast<DWORD>(line.text.size()), &written, nullptr);
    }
    // At once, as _exit on a signal: no exit handlers, no flushing of the C library's buffers
    // from this thread, which runs beside the main one.
    ::TerminateProcess(::GetCurrentProcess(), interrupt_code);
  }
  return FALSE;
}

// The console events CatchInterrupts answers, by the names InterruptSignal gives them: the
// C library's own for Ctrl-C and Ctrl-Break, the POSIX ones for what corresponds to them.
constexpr struct {
  DWORD event;
  const char* name;
  bool held;  // the system ends the process when the handler returns, or some seconds later
} kInterrupts[] = {{CTRL_C_EVENT, "SIGINT", false},
                   {CTRL_BREAK_EVENT, "SIGBREAK", false},
                   {CTRL_CLOSE_EVENT, "SIGHUP", true},
                   {CTRL_LOGOFF_EVENT, "SIGTERM", true},
                   {CTRL_SHUTDOWN_EVENT, "SIGTERM", true}};

// 1 + the index in kInterrupts of the event received; 0 for none. Written on the thread the
// system starts for the handler, read on the main one.
std::atomic<int> received{0};

BOOL WINAPI recordEvent(DWORD event) {
  for (size_t i = 0; i < std::size(kInterrupts); ++i) {
    if (kInterrupts[i].event != event) continue;
    int mine = static_cast<int>(i) + 1;
    // A second one of the same kind is left to the next handler, the system's, which ends the
    // process at once.
    if (received.load() == mine) return FALSE;
    received.store(mine);
    // Returning would let the system end the process now: the handler's thread waits
    // instead, while the main one reaches its point and ends the process itself, or the
    // system's time runs out.
    if (kInterrupts[i].held) ::Sleep(INFINITE);
    return TRUE;
  }
  return FALSE;
}

// A console's own output code page, put back at exit.
UINT console_code_page = 0;

void restoreCodePage() {
  if (console_code_page != 0) ::SetConsoleOutputCP(console_code_page);
}

HANDLE stdHandle(int fd) {
  return ::GetStdHandle(fd == 0   ? STD_INPUT_HANDLE
                        : fd == 1 ? STD_OUTPUT_HANDLE
                                  : STD_ERROR_HANDLE);
}

// A point of the fault injection of test builds (fault.h): a failure placed there is raised
// as the system's own.
void point(fault::Kind kind, std::string_view op, const std::string& path) {
  fault::Outcome outcome = fault::At(kind, path);
  if (outcome != fault::Outcome::kPass) {
    failWin(op, path, wide(op, path), static_cast<DWORD>(fault::SystemCode(outcome)));
  }
}

}  // namespace

bool IsPosix() { return false; }

std::tm LocalTime(std::time_t t) {
  std::tm out{};
  ::localtime_s(&out, &t);
  return out;
}

std::tm UtcTime(std::time_t t) {
  std::tm out{};
  ::gmtime_s(&out, &t);
  return out;
}

std::string ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) Fail("GetModuleFileName: %s", systemText(::GetLastError()));
    if (n < buf.size()) return narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

void SetEnv(const std::string& name, const std::string& value) {
  // An empty value would remove the variable here; Windows has no empty variables.
  if (_wputenv_s(wide("setenv", name).c_str(), wide("setenv", value).c_str()) != 0) {
    FailErrno("setenv", name, errno);
  }
}

void UnsetEnv(const std::string& name) {
  if (_wputenv_s(wide("unsetenv", name).c_str(), L"") != 0) FailErrno("unsetenv", name, errno);
}

size_t RootLength(std::string_view path) {
  if (path.size() >= 2 && isDriveLetter(path[0]) && path[1] == ':') {
    return path.size() >= 3 && IsPathSeparator(path[2]) ? 3 : 2;
  }
  if (path.size() >= 2 && IsPathSeparator(path[0]) && IsPathSeparator(path[1])) {
    // "\\server\share\": the server's name and the share's, each up to the next separator.
    size_t end = 2;
    for (int part = 0; part < 2; ++part) {
      while (end < path.size() && !IsPathSeparator(path[end])) ++end;
      if (end < path.size()) ++end;
    }
    return end;
  }
  return !path.empty() && IsPathSeparator(path[0]) ? 1 : 0;
}

std::string AbsolutePath(const std::string& path) {
  if (path.empty()) return AbsolutePath(".");
  std::wstring w = wide("abs", path);
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetFullPathNameW(w.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    if (n == 0) failWin("abs", path, w, ::GetLastError());
    if (n < buf.size()) return narrow(std::wstring_view(buf.data(), n));
    buf.resize(n);
  }
}

std::vector<std::string> Arguments(int argc, char** argv) {
  int n = 0;
  wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (wargv == nullptr || n != argc) {
    if (wargv != nullptr) ::LocalFree(wargv);
    return std::vector<std::string>(argv, argv + argc);
  }
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(narrow(wargv[i]));
  ::LocalFree(wargv);
  return out;
}

char PathSeparator() { return '\\'; }

bool IsPathSeparator(char c) { return c == '/' || c == '\\'; }

bool IsAbsolutePath(std::string_view path) {
  if (path.size() >= 3 && isDriveLetter(path[0]) && path[1] == ':' && IsPathSeparator(path[2])) {
    return true;
  }
  return path.size() >= 2 && IsPathSeparator(path[0]) && IsPathSeparator(path[1]);
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  bool bare_drive = out.size() == 2 && isDriveLetter(out[0]) && out[1] == ':';
  if (!out.empty() && !IsPathSeparator(out.back()) && !bare_drive) out += '\\';
  out += name;
  return out;
}

bool MakeDir(const std::string& path) {
  std::wstring w = wide("mkdir", path);
  if (::GetFileAttributesW(w.c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  point(fault::Kind::kCreate, "mkdir", path);
  if (!::CreateDirectoryW(w.c_str(), nullptr)) failWin("mkdir", path, w, ::GetLastError());
  return true;
}

bool PathExists(const std::string& path) {
  std::wstring w = wide("stat", path);
  return ::GetFileAttributesW(w.c_str()) != INVALID_FILE_ATTRIBUTES;
}

DiskSpace SpaceAt(const std::string& path) {
  std::wstring w = wide("statvfs", path);
  if (::GetFileAttributesW(w.c_str()) == INVALID_FILE_ATTRIBUTES) {
    failWin("statvfs", path, w, ::GetLastError());
  }
  // The free space is asked of the volume's root, which takes a file's path as well as a
  // directory's, and where a volume mounted in a folder starts.
  wchar_t root[MAX_PATH + 1] = {};
  if (!::GetVolumePathNameW(w.c_str(), root, MAX_PATH)) {
    failWin("statvfs", path, w, ::GetLastError());
  }
  ULARGE_INTEGER available{};
  if (!::GetDiskFreeSpaceExW(root, &available, nullptr, nullptr)) {
    failWin("statvfs", path, w, ::GetLastError());
  }
  std::string volume = narrow(root);
  for (char& c : volume) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return {.free = static_cast<int64_t>(available.QuadPart), .volume = volume};
}

std::string WhyNotWritable(const std::string& path) {
  std::wstring w;
  try {
    w = wide("open", path);
  } catch (const Failure& e) {
    return e.what();
  }
  DWORD attrs = ::GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return std::strerror(ENOENT);
  HANDLE h;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
    // Access rights on a directory say little about the files in it: a file is made.
    std::wstring probe = wide(
        "open", JoinPath(path, "motrek-probe-" + std::to_string(::GetCurrentProcessId()) + ".tmp"));
    h = ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                      FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                      nullptr);
  } else {
    h = ::CreateFileW(w.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    if (int e = errnoOf(err)) return std::strerror(e);
    return systemText(err);
  }
  ::CloseHandle(h);
  return "";
}

void SyncPath(const std::string& path) {
  point(fault::Kind::kSync, "fsync", path);
  std::wstring w = wide("open", path);
  DWORD attrs = ::GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) failWin("open", path, w, ::GetLastError());
  // Windows offers no way to force a directory's entries; NTFS journals them itself.
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return;
  HANDLE h = ::CreateFileW(w.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) failWin("open", path, w, ::GetLastError());
  BOOL ok = ::FlushFileBuffers(h);
  DWORD err = ::GetLastError();
  ::CloseHandle(h);
  if (!ok) failWin("fsync", path, w, err);
}

bool LockDirectory(const std::string& dir) {
  // The directory's identity, so that one this process holds already (by whatever name) is
  // not locked twice: the second open of the lock file would fail against the first.
  struct Held {
    DWORD volume;
    DWORD high;
    DWORD low;
  };
  static std::vector<Held> held;
  std::wstring w = wide("open", dir);
  HANDLE d = ::CreateFileW(w.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (d == INVALID_HANDLE_VALUE) failWin("open", dir, w, ::GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  BOOL known = ::GetFileInformationByHandle(d, &info);
  DWORD err = ::GetLastError();
  ::CloseHandle(d);
  if (!known) failWin("stat", dir, w, err);
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) FailErrno("open", dir, ENOTDIR);
  for (const Held& h : held) {
    if (h.volume == info.dwVolumeSerialNumber && h.high == info.nFileIndexHigh &&
        h.low == info.nFileIndexLow) {
      return true;
    }
  }
  std::string path = JoinPath(dir, "motrek.lock");
  std::wstring lock = wide("lock", path);
  HANDLE h = ::CreateFileW(lock.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    err = ::GetLastError();
    // Held open by another process; a file being deleted is refused as well until it goes.
    if (err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED ||
        err == ERROR_LOCK_VIOLATION) {
      DWORD attrs = ::GetFileAttributesW(lock.c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES || err != ERROR_ACCESS_DENIED) return false;
    }
    failWin("lock", dir, w, err);
  }
  // The handle stays open to the end of the process; closing it deletes the file.
  held.push_back({info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow});
  return true;
}

// True when another program holds the file at `path` open without sharing its deletion,
// which is what keeps it from being removed or renamed over.
bool heldOpen(const std::wstring& path) {
  HANDLE h =
      ::CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    ::CloseHandle(h);
    return false;
  }
  return ::GetLastError() == ERROR_SHARING_VIOLATION;
}

void RenameReplacing(const std::string& from, const std::string& to) {
  point(fault::Kind::kRename, "rename", from);
  std::wstring w = wide("rename", from), wto = wide("rename", to);
  if (!::MoveFileExW(w.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD err = ::GetLastError();
    // Windows refuses a replacement of a file that is open elsewhere as it refuses one it
    // may not write: which of the two it was decides whether waiting helps.
    if (err == ERROR_ACCESS_DENIED && heldOpen(wto)) FailErrno("rename", to, EBUSY);
    failWin("rename", from, w, err);
  }
}

bool OpenFilesCanBeReplaced() { return false; }

std::string ConsoleWord(const std::string& arg) {
  // A backslash, the path separator, is plain; most else means something to the console
  // (& | < > ^ and blanks) or to PowerShell (' , @ { } ` $), where double quotes hold it.
  bool plain = !arg.empty();
  for (unsigned char c : arg) {
    if (!(std::isalnum(c) || c >= 0x80 ||
          std::string_view("-_./\\=:+").find(static_cast<char>(c)) != std::string_view::npos)) {
      plain = false;
    }
  }
  if (plain) return arg;
  // Backslashes stand for themselves except before a double quote, where a program's argument
  // parsing halves them: those are doubled, as are those before the closing quote.
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

bool RemoveFile(const std::string& path) {
  point(fault::Kind::kRemove, "remove", path);
  std::wstring w = wide("remove", path);
  if (::DeleteFileW(w.c_str())) return true;
  DWORD err = ::GetLastError();
  if (err == ERROR_FILE_NOT_FOUND) return false;
  if (err == ERROR_ACCESS_DENIED && heldOpen(w)) FailErrno("remove", path, EBUSY);
  failWin("remove", path, w, err);
}

void FailCode(std::string_view op, const std::string& path, const std::error_code& error) {
  if (error.category() == std::system_category()) {
    failWin(op, path, wide(op, path), static_cast<DWORD>(error.value()));
  }
  FailErrno(op, path, error.value());
}

std::string RealPath(const std::string& path) {
  std::wstring w = wide("realpath", path);
  HANDLE h = ::CreateFileW(w.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) failWin("realpath", path, w, ::GetLastError());
  std::wstring buf(MAX_PATH, L'\0');
  DWORD n;
  for (;;) {
    n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0 || n < buf.size()) break;
    buf.resize(n);
  }
  DWORD err = ::GetLastError();
  ::CloseHandle(h);
  if (n == 0) failWin("realpath", path, w, err);
  std::wstring real(buf.data(), n);
  // The name comes in its long form: "\\?\C:\..." or "\\?\UNC\server\share\...".
  if (real.starts_with(L"\\\\?\\UNC\\")) {
    real = L"\\\\" + real.substr(8);
  } else if (real.starts_with(L"\\\\?\\")) {
    real = real.substr(4);
  }
  return narrow(real);
}

std::string MakeTempDir(std::string_view prefix) {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH) Fail("GetTempPath: %s", systemText(::GetLastError()));
  std::string base = JoinPath(narrow(std::wstring_view(buf, n)), prefix) + ".";
  std::random_device seed;
  std::mt19937 random(seed());
  constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (;;) {
    std::string path = base;
    for (int i = 0; i < 6; ++i) path += kLetters[random() % (sizeof kLetters - 1)];
    std::wstring w = wide("mkdir", path);
    if (::CreateDirectoryW(w.c_str(), nullptr)) return path;
    DWORD err = ::GetLastError();
    if (err != ERROR_ALREADY_EXISTS) failWin("mkdir", path, w, err);
  }
}

int CreationMask() { return 0; }

bool CapAddressSpace(int64_t) { return false; }

File::File(const std::string& path, Mode mode, int /*bits*/) : path_(path), handle_(-1) {
  std::wstring w = wide("open", path);
  DWORD access = mode == Mode::kRead ? GENERIC_READ : GENERIC_WRITE;
  if (mode == Mode::kCreate || mode == Mode::kCreateNoFollow || mode == Mode::kCreateNew) {
    point(fault::Kind::kCreate, "open", path);
  }
  if (mode == Mode::kCreateNoFollow) {
    HANDLE h = openNoFollow(path, w, OPEN_ALWAYS);
    handle_ = reinterpret_cast<intptr_t>(h);
    if (!::SetEndOfFile(h)) failWin("truncate", path, w, ::GetLastError());
    return;
  }
  if (mode == Mode::kCreateNew || mode == Mode::kWrite) {
    // CREATE_NEW fails on a link too: something lies at the name.
    HANDLE h = openNoFollow(path, w, mode == Mode::kCreateNew ? CREATE_NEW : OPEN_EXISTING);
    handle_ = reinterpret_cast<intptr_t>(h);
    return;
  }
  DWORD disposition = mode == Mode::kCreate ? CREATE_ALWAYS : OPEN_EXISTING;
  // A directory opened for reading opens, as on POSIX systems, and then fails to read.
  DWORD flags = FILE_ATTRIBUTE_NORMAL | (mode == Mode::kRead ? FILE_FLAG_BACKUP_SEMANTICS : 0);
  HANDLE h = ::CreateFileW(w.c_str(), access, kShareAll, nullptr, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) failWin("open", path, w, ::GetLastError());
  handle_ = reinterpret_cast<intptr_t>(h);
  if (mode == Mode::kAppend) {
    LARGE_INTEGER zero{};
    if (!::SetFilePointerEx(h, zero, nullptr, FILE_END)) {
      failWin("lseek", path, w, ::GetLastError());
    }
  }
}

File::~File() {
  if (handle_ != -1) ::CloseHandle(handleOf(handle_));
}

void File::Close() {
  HANDLE h = handleOf(handle_);
  handle_ = -1;
  if (!::CloseHandle(h)) failWin("close", path_, wide("close", path_), ::GetLastError());
}

int64_t File::Size() const {
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(handleOf(handle_), &size)) {
    failWin("fstat", path_, wide("fstat", path_), ::GetLastError());
  }
  return size.QuadPart;
}

void File::WriteAll(std::string_view data) {
  fault::Outcome outcome = fault::At(fault::Kind::kWrite, path_);
  // A disk that fills takes part of a write before it refuses the rest; a failing one none.
  if (outcome == fault::Outcome::kNoSpace) data = data.substr(0, data.size() / 2);
  if (outcome == fault::Outcome::kIoError || outcome == fault::Outcome::kBusy) data = {};
  while (!data.empty()) {
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD n = 0;
    if (!::WriteFile(handleOf(handle_), data.data(), chunk, &n, nullptr)) {
      failWin("write", path_, wide("write", path_), ::GetLastError());
    }
    data.remove_prefix(n);
  }
  if (outcome != fault::Outcome::kPass) {
    failWin("write", path_, wide("write", path_), static_cast<DWORD>(fault::SystemCode(outcome)));
  }
}

std::string File::ReadAll() {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(handleOf(handle_), buf, sizeof buf, &n, nullptr)) {
      DWORD err = ::GetLastError();
      if (err == ERROR_BROKEN_PIPE) return out;  // the writing end of a pipe has closed
      failWin("read", path_, wide("read", path_), err);
    }
    if (n == 0) return out;
    out.append(buf, n);
  }
}

size_t File::Read(char* buf, size_t size) {
  DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
  DWORD n = 0;
  if (!::ReadFile(handleOf(handle_), buf, chunk, &n, nullptr)) {
    DWORD err = ::GetLastError();
    if (err == ERROR_BROKEN_PIPE) return 0;  // the writing end of a pipe has closed
    failWin("read", path_, wide("read", path_), err);
  }
  return n;
}

void File::Truncate(int64_t size) {
  point(fault::Kind::kTruncate, "truncate", path_);
  LARGE_INTEGER at;
  at.QuadPart = size;
  HANDLE h = handleOf(handle_);
  if (!::SetFilePointerEx(h, at, nullptr, FILE_BEGIN) || !::SetEndOfFile(h)) {
    failWin("truncate", path_, wide("truncate", path_), ::GetLastError());
  }
}

int File::ModeBits() const { return 0; }

void File::SetModeBits(int) {}

void File::TakeOwnerOf(const std::string&) {}

void File::Sync() {
  point(fault::Kind::kSync, "fsync", path_);
  if (!::FlushFileBuffers(handleOf(handle_))) {
    failWin("fsync", path_, wide("fsync", path_), ::GetLastError());
  }
}

void ReopenClosedStdStreams() {
  static const DWORD kStd[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int fd = 0; fd <= 2; ++fd) {
    HANDLE h = ::GetStdHandle(kStd[fd]);
    if (h != nullptr && h != INVALID_HANDLE_VALUE) continue;
    // A process started without a stream (detached, or by a service) has no handle there;
    // the C library's descriptor for it writes nowhere. Both are given the null device.
    HANDLE nul = ::CreateFileW(L"NUL", fd == 0 ? GENERIC_READ : GENERIC_WRITE, kShareAll, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    if (nul == INVALID_HANDLE_VALUE) continue;
    ::SetStdHandle(kStd[fd], nul);
    int opened = _open_osfhandle(reinterpret_cast<intptr_t>(nul), fd == 0 ? _O_RDONLY : _O_WRONLY);
    if (opened >= 0 && opened != fd) {
      _dup2(opened, fd);
      _close(opened);
    }
  }
}

int OpenForWritingNoFollow(const std::string& path, unsigned) {
  point(fault::Kind::kCreate, "open", path);
  std::wstring w = wide("open", path);
  HANDLE h = openNoFollow(path, w, OPEN_ALWAYS);
  // Binary: the C library passes the bytes unchanged, "\n" stays "\n".
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    int err = errno;
    ::CloseHandle(h);
    FailErrno("open", path, err);
  }
  return fd;
}

bool WriteToDescriptor(int fd, std::string_view data) {
  while (!data.empty()) {
    // _write takes an unsigned count: large texts go in pieces it can count.
    unsigned chunk = static_cast<unsigned>(std::min<size_t>(data.size(), 1u << 30));
    int n = _write(fd, data.data(), chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void CloseDescriptor(int fd) { _close(fd); }

void TruncateDescriptor(int fd, int64_t size, const std::string& path) {
  point(fault::Kind::kTruncate, "truncate", path);
  int err = _chsize_s(fd, size);
  if (err != 0) FailErrno("truncate", path, err);
}

void ExitOnInterrupt(const std::function<std::string(std::string_view)>& line_for, int code) {
  interrupt_code = static_cast<UINT>(code);
  for (InterruptLine& line : interrupt_lines) line.text = line_for(line.name);
  // A console that ignores Ctrl-C for this process (as "start /b" sets up) keeps doing so.
  ::SetConsoleCtrlHandler(exitOnEvent, TRUE);
}

void CatchInterrupts() { ::SetConsoleCtrlHandler(recordEvent, TRUE); }

std::string_view InterruptSignal() {
  int i = received.load();
  return i == 0 ? std::string_view() : kInterrupts[i - 1].name;
}

void ForgetInterrupt() { received.store(0); }

void RaiseInterrupt(std::string_view name) {
  for (const auto& interrupt : kInterrupts) {
    if (name != interrupt.name) continue;
    // On a thread of its own, as the system calls the handler; a held one keeps waiting there.
    std::thread(recordEvent, interrupt.event).detach();
    while (InterruptSignal().empty()) ::Sleep(1);
    return;
  }
}

void IgnoreWriteSignals() {}

void SetUpStdStreams() {
  ReopenClosedStdStreams();
  for (int fd = 0; fd <= 2; ++fd) _setmode(fd, _O_BINARY);
  bool console = false;
  for (int fd = 1; fd <= 2; ++fd) {
    HANDLE h = stdHandle(fd);
    DWORD mode = 0;
    if (!::GetConsoleMode(h, &mode)) continue;
    console = true;
    ::SetConsoleMode(h, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }
  if (console && console_code_page == 0) {
    console_code_page = ::GetConsoleOutputCP();
    if (console_code_page != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8)) {
      std::atexit(restoreCodePage);
    } else {
      console_code_page = 0;
    }
  }
}

bool IsTerminal(int fd) {
  DWORD mode = 0;
  return ::GetConsoleMode(stdHandle(fd), &mode) &&
         (fd == 0 || (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0);
}

bool TerminalMovesCursor(int fd) { return IsTerminal(fd); }

int TerminalColumns(int fd) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(stdHandle(fd), &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

namespace fault {

int SystemCode(Outcome outcome) {
  switch (outcome) {
    case Outcome::kPass:
      return 0;
    case Outcome::kNoSpace:
      return ERROR_DISK_FULL;
    case Outcome::kIoError:
      return ERROR_IO_DEVICE;
    case Outcome::kBusy:
      return ERROR_LOCK_VIOLATION;
  }
  return ERROR_IO_DEVICE;
}

void KillThisProcess() {
  // As a kill from outside ends a process (the tests' Child::Kill gives the same code).
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(-1));
  ::ExitProcess(static_cast<UINT>(-1));
}

}  // namespace fault

}  // namespace sys
