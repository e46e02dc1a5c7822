// The system layer for Windows. Names cross the Windows API as UTF-16 ("wide") strings,
// converted from and to UTF-8 here, so that no name depends on the ANSI code page.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <random>

#include "pkg/sys/error.h"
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
// file was meant reads "Is a directory", as on POSIX systems.
[[noreturn]] void failWin(std::string_view op, const std::string& path, const std::wstring& wide,
                          DWORD err) {
  if ((err == ERROR_ACCESS_DENIED || err == ERROR_INVALID_FUNCTION) && isDirectory(wide)) {
    FailErrno(op, path, EISDIR);
  }
  if (int e = errnoOf(err)) FailErrno(op, path, e);
  Fail("%s %s: %s", op, path, systemText(err));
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

}  // namespace

bool IsPosix() { return false; }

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
  if (!::CreateDirectoryW(w.c_str(), nullptr)) failWin("mkdir", path, w, ::GetLastError());
  return true;
}

bool PathExists(const std::string& path) {
  std::wstring w = wide("stat", path);
  return ::GetFileAttributesW(w.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void SyncPath(const std::string& path) {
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

File::File(const std::string& path, Mode mode) : path_(path), handle_(-1) {
  std::wstring w = wide("open", path);
  DWORD access = mode == Mode::kRead ? GENERIC_READ : GENERIC_WRITE;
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
  while (!data.empty()) {
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD n = 0;
    if (!::WriteFile(handleOf(handle_), data.data(), chunk, &n, nullptr)) {
      failWin("write", path_, wide("write", path_), ::GetLastError());
    }
    data.remove_prefix(n);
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

void File::Sync() {
  if (!::FlushFileBuffers(handleOf(handle_))) {
    failWin("fsync", path_, wide("fsync", path_), ::GetLastError());
  }
}

}  // namespace sys
