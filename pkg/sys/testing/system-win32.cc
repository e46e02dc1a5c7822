// Windows consoles are no pseudo-terminals: the tests that need one skip themselves here.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

// After windows.h, which it needs.
#include <fcntl.h>
#include <io.h>

#include "pkg/sys/error.h"
#include "pkg/sys/testing/system.h"

namespace sys::testing {

ProcessResult RunOnTerminal(const std::string& binary, const std::vector<std::string>&,
                            const std::string&, unsigned short, bool) {
  Fail("run %s: no pseudo-terminals on this system", binary);
}

std::string SystemDecode1251(unsigned char byte) {
  char in = static_cast<char>(byte);
  wchar_t wide[4];
  int n = ::MultiByteToWideChar(1251, MB_ERR_INVALID_CHARS, &in, 1, wide, 4);
  if (n <= 0) return "?";
  char out[16];
  int m = ::WideCharToMultiByte(CP_UTF8, 0, wide, n, out, sizeof out, nullptr, nullptr);
  if (m <= 0) return "?";
  return std::string(out, static_cast<size_t>(m));
}

Redirect::Redirect(int fd, int target) : fd_(fd), saved_(_dup(fd)) { _dup2(target, fd); }

Redirect::~Redirect() {
  _dup2(saved_, fd_);
  _close(saved_);
}

int OpenUnwritable() { return _open("NUL", _O_RDONLY | _O_BINARY | _O_NOINHERIT); }

bool OpenPseudoTerminal(unsigned short, int*, int*) { return false; }

std::string ReadTerminal(int reader) {
  _close(reader);
  return "";
}

int SetCreationMask(int) { return 0; }

// The file "motrek.lock" in the directory opened without sharing, as LockDirectory holds it.
intptr_t LockDirectoryAsAnother(const std::string& dir) {
  std::string path = JoinPath(dir, "motrek.lock");
  std::wstring name = FsPath(path).wstring();
  HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    if (::GetLastError() == ERROR_SHARING_VIOLATION) return -1;
    Fail("open %s: Windows error %d", path, static_cast<int>(::GetLastError()));
  }
  return reinterpret_cast<intptr_t>(h);
}

void ReleaseDirectoryLock(intptr_t lock) { ::CloseHandle(reinterpret_cast<HANDLE>(lock)); }

}  // namespace sys::testing
