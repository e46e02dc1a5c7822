// Windows consoles are no pseudo-terminals: the tests that need one skip themselves here.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

// After windows.h, which it needs.
#include <fcntl.h>
#include <io.h>

#include "pkg/sys/command_line-win32.h"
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
  HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    if (::GetLastError() == ERROR_SHARING_VIOLATION) return -1;
    Fail("open %s: Windows error %d", path, static_cast<int>(::GetLastError()));
  }
  return reinterpret_cast<intptr_t>(h);
}

void ReleaseDirectoryLock(intptr_t lock) { ::CloseHandle(reinterpret_cast<HANDLE>(lock)); }

std::string_view OutsideInterruptName() { return "SIGBREAK"; }

int InterruptRun(const std::string& binary, const std::vector<std::string>& args,
                 const std::string& cwd, const std::string& marker,
                 const std::function<bool()>& ready, std::string* out, bool* sent) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE reader = nullptr, writer = nullptr;
  if (!::CreatePipe(&reader, &writer, &inherit, 0)) {
    Fail("pipe %s: Windows error %d", binary, static_cast<int>(::GetLastError()));
  }
  ::SetHandleInformation(reader, HANDLE_FLAG_INHERIT, 0);
  HANDLE null =
      ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherit, OPEN_EXISTING, 0, nullptr);
  std::wstring program = FsPath(binary).wstring();
  std::wstring line = QuoteArgument(program);
  for (const std::string& a : args) line += L" " + QuoteArgument(FsPath(a).wstring());
  std::wstring dir = FsPath(cwd).wstring();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null;
  startup.hStdOutput = writer;
  startup.hStdError = null;
  PROCESS_INFORMATION process{};
  // A group of its own, so that the event reaches the program and not this process.
  BOOL started =
      ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                       CREATE_NEW_PROCESS_GROUP, nullptr, dir.c_str(), &startup, &process);
  DWORD start_error = ::GetLastError();
  ::CloseHandle(writer);
  ::CloseHandle(null);
  if (!started) {
    ::CloseHandle(reader);
    Fail("run %s: Windows error %d", binary, static_cast<int>(start_error));
  }
  ::CloseHandle(process.hThread);
  *sent = false;
  bool tried = false;
  // The pipe is read on a thread of its own: a read blocks until the program writes.
  std::string seen;
  CRITICAL_SECTION lock;
  ::InitializeCriticalSection(&lock);
  struct Reading {
    HANDLE pipe;
    std::string* seen;
    CRITICAL_SECTION* lock;
  } reading{reader, &seen, &lock};
  HANDLE thread = ::CreateThread(
      nullptr, 0,
      [](void* arg) -> DWORD {
        auto* r = static_cast<Reading*>(arg);
        char buf[4096];
        DWORD n = 0;
        while (::ReadFile(r->pipe, buf, sizeof buf, &n, nullptr) && n > 0) {
          ::EnterCriticalSection(r->lock);
          r->seen->append(buf, n);
          ::LeaveCriticalSection(r->lock);
        }
        return 0;
      },
      &reading, 0, nullptr);
  while (::WaitForSingleObject(process.hProcess, 20) == WAIT_TIMEOUT) {
    if (tried) continue;
    ::EnterCriticalSection(&lock);
    bool marked = seen.find(marker) != std::string::npos;
    ::LeaveCriticalSection(&lock);
    if (!marked || !ready()) continue;
    tried = true;
    *sent = ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, process.dwProcessId) != 0;
    if (!*sent) ::TerminateProcess(process.hProcess, 255);
  }
  ::WaitForSingleObject(thread, INFINITE);
  ::CloseHandle(thread);
  ::CloseHandle(reader);
  ::DeleteCriticalSection(&lock);
  DWORD code = 0;
  ::GetExitCodeProcess(process.hProcess, &code);
  ::CloseHandle(process.hProcess);
  *out = seen;
  return static_cast<int>(code);
}

}  // namespace sys::testing
