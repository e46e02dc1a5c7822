// Windows consoles are no pseudo-terminals: the tests that need one skip themselves here.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

// After windows.h, which it needs.
#include <fcntl.h>
#include <io.h>

#include <cwchar>
#include <filesystem>

#include "pkg/sys/error.h"
#include "pkg/sys/testing/system.h"

namespace sys::testing {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// `arg` as the C library's splitting of a command line gives it back: quoted when it holds
// a space, a tab or a quote, or is empty; a quote escaped with a backslash, and backslashes
// doubled where a quote follows them.
std::wstring quoteArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

// Starts `program` with `args` in `cwd` (this process's directory when empty), its standard
// streams on the inheritable handles `in`, `out` and `err`, with CreateProcessW's `flags` and,
// when `environment` is given, that wide environment block. Windows hands a child one command
// line, not a list: each argument is quoted as the C library's splitting gives it back. Fills
// `process` (its thread handle already closed) and returns 0, or the system's error code.
DWORD StartProcess(const std::wstring& program, const std::vector<std::wstring>& args,
                   const std::wstring& cwd, HANDLE in, HANDLE out, HANDLE err, DWORD flags,
                   std::wstring* environment, PROCESS_INFORMATION* process) {
  std::wstring line = quoteArgument(program);
  for (const std::wstring& a : args) line += L" " + quoteArgument(a);
  if (environment != nullptr) flags |= CREATE_UNICODE_ENVIRONMENT;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                        environment != nullptr ? environment->data() : nullptr,
                        cwd.empty() ? nullptr : cwd.c_str(), &startup, process)) {
    return ::GetLastError();
  }
  ::CloseHandle(process->hThread);
  process->hThread = nullptr;
  return 0;
}

}  // namespace

ProcessResult RunProcess(const std::string& binary, const std::vector<std::string>& args,
                         const std::string& cwd) {
  // The outputs go to files, not pipes: a program that writes much to both would otherwise
  // wait for this one to read the other.
  std::string io = MakeTempDir("process");
  std::string out_path = JoinPath(io, "out"), err_path = JoinPath(io, "err");
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  auto open = [&](const std::string& path, DWORD access, DWORD disposition) {
    HANDLE h = ::CreateFileW(FsPath(path).wstring().c_str(), access, kShareAll, &inherit,
                             disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      Fail("open %s: Windows error %d", path, static_cast<int>(::GetLastError()));
    }
    return h;
  };
  HANDLE in = open("NUL", GENERIC_READ, OPEN_EXISTING);
  HANDLE out = open(out_path, GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE err = open(err_path, GENERIC_WRITE, CREATE_ALWAYS);
  std::wstring program = FsPath(binary).wstring();
  std::vector<std::wstring> wide_args;
  for (const std::string& a : args) wide_args.push_back(FsPath(a).wstring());
  PROCESS_INFORMATION process{};
  DWORD start_error =
      StartProcess(program, wide_args, FsPath(cwd).wstring(), in, out, err, 0, nullptr, &process);
  ::CloseHandle(in);
  ::CloseHandle(out);
  ::CloseHandle(err);
  if (start_error != 0) {
    std::error_code ignored;
    std::filesystem::remove_all(FsPath(io), ignored);
    Fail("run %s: Windows error %d", binary, static_cast<int>(start_error));
  }
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(process.hProcess, &code);
  ::CloseHandle(process.hProcess);
  ProcessResult result;
  result.exit_code = static_cast<int>(code);
  result.out = File(out_path, File::Mode::kRead).ReadAll();
  result.err = File(err_path, File::Mode::kRead).ReadAll();
  std::error_code ignored;
  std::filesystem::remove_all(FsPath(io), ignored);
  return result;
}

ProcessResult RunOnTerminal(const std::string& binary, const std::vector<std::string>&,
                            const std::string&, unsigned short, bool, const std::string&) {
  Fail("run %s: no pseudo-terminals on this system", binary);
}

std::string SystemDecode1251(unsigned char byte) {
  char in = static_cast<char>(byte);
  wchar_t wide[4];
  // The byte goes through UTF-16: 0xC0 becomes U+0410 and then the UTF-8 bytes D0 90. Both calls
  // return 0 on failure, and with explicit input lengths neither counts a terminating null.
  int n = ::MultiByteToWideChar(1251, MB_ERR_INVALID_CHARS, &in, 1, wide, 4);
  if (n <= 0) return "?";
  char out[16];
  int m = ::WideCharToMultiByte(CP_UTF8, 0, wide, n, out, sizeof out, nullptr, nullptr);
  if (m <= 0) return "?";
  return std::string(out, static_cast<size_t>(m));
}

// saved_ must be taken before _dup2 replaces `fd`, as the destructor puts it back from there.
Redirect::Redirect(int fd, int target) : fd_(fd), saved_(_dup(fd)) { _dup2(target, fd); }

Redirect::~Redirect() {
  _dup2(saved_, fd_);
  _close(saved_);
}

// NUL would accept writes; the read-only mode of the descriptor is what makes them fail.
int OpenUnwritable() { return _open("NUL", _O_RDONLY | _O_BINARY | _O_NOINHERIT); }

// Neither output is set, so a caller must stop at false.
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
  // The share mode 0 is the lock: while this handle is open, another open of the file fails with a
  // sharing violation. Deletion on close needs the DELETE access asked for here, and removes the
  // file when the lock is released.
  HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // A sharing violation means that someone else has the file open, which is the expected
    // conflict; other errors are raised.
    if (::GetLastError() == ERROR_SHARING_VIOLATION) return -1;
    Fail("open %s: Windows error %d", path, static_cast<int>(::GetLastError()));
  }
  return reinterpret_cast<intptr_t>(h);
}

void ReleaseDirectoryLock(intptr_t lock) { ::CloseHandle(reinterpret_cast<HANDLE>(lock)); }

// The C runtime reports a Ctrl-Break event as SIGBREAK, and that is the event Interrupt() sends.
std::string_view OutsideInterruptName() { return "SIGBREAK"; }

// Agrees with the constructor of Child, which refuses these options.
bool ChildLimitsAvailable() { return false; }

// Windows has no user whom file modes cannot stop: an administrator is refused a read-only
// file too.
bool IsSuperuser() { return false; }

namespace {

// An inheritable handle for the stream `how` of a child: null for none.
HANDLE openStream(ChildStream how, const std::string& path, const std::string& binary) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE h = INVALID_HANDLE_VALUE;
  switch (how) {
    case ChildStream::kNull:
      h = ::CreateFileW(L"NUL", GENERIC_WRITE, kShareAll, &inherit, OPEN_EXISTING, 0, nullptr);
      break;
    case ChildStream::kFile:
      h = ::CreateFileW(FsPath(path).wstring().c_str(), GENERIC_WRITE, kShareAll, &inherit,
                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      break;
    case ChildStream::kClosed:
      return nullptr;
    case ChildStream::kReaderGone: {
      HANDLE reader = nullptr, writer = nullptr;
      if (!::CreatePipe(&reader, &writer, &inherit, 0)) {
        Fail("pipe %s: Windows error %d", binary, static_cast<int>(::GetLastError()));
      }
      ::CloseHandle(reader);
      return writer;
    }
  }
  if (h == INVALID_HANDLE_VALUE) {
    Fail("open %s: Windows error %d", how == ChildStream::kFile ? path : "NUL",
         static_cast<int>(::GetLastError()));
  }
  return h;
}

// This process's environment with `env` set in it, as CreateProcessW takes a wide one.
std::wstring environmentWith(const std::vector<std::pair<std::string, std::string>>& env) {
  // Entries end in a null each and one more null ends the block: "A=1", null, "B=2", null, null.
  // The loop below steps through the process's own block by the same layout and stops at the empty
  // entry.
  std::wstring block;
  wchar_t* own = ::GetEnvironmentStringsW();
  for (const wchar_t* e = own; *e != L'\0'; e += std::wcslen(e) + 1) {
    std::wstring_view entry(e);
    bool replaced = false;
    for (const auto& [name, value] : env) {
      // The size test comes first so that the index stays inside the entry. With "PATH" set, an
      // entry "Path=C:\bin" is dropped, while "PATHEXT=.EXE" stays because its fifth character is
      // not '='.
      std::wstring w = FsPath(name).wstring();
      // Names are compared without regard to case, as Windows compares them.
      replaced =
          replaced || (entry.size() > w.size() && entry[w.size()] == L'=' &&
                       ::CompareStringOrdinal(entry.data(), static_cast<int>(w.size()), w.data(),
                                              static_cast<int>(w.size()), TRUE) == CSTR_EQUAL);
    }
    if (!replaced) block.append(entry).push_back(L'\0');
  }
  ::FreeEnvironmentStringsW(own);
  for (const auto& [name, value] : env) {
    block.append(FsPath(name + "=" + value).wstring()).push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

}  // namespace

Child::Child(const std::string& binary, const std::vector<std::string>& args,
             const std::string& cwd, const ChildOptions& options) {
  // Refused before anything is created, so there is nothing to clean up, and a test cannot run
  // without the conditions it asked for.
  if (options.file_size_limit > 0 || options.process_limit > 0 || options.drop_superuser ||
      !options.ignored_signals.empty()) {
    Fail("start %s: no resource limits, ignored signals or change of user on this system", binary);
  }
  io_ = MakeTempDir("motrek-child-");
  if (options.out == ChildStream::kFile) out_path_ = JoinPath(io_, "out");
  if (options.err == ChildStream::kFile) err_path_ = JoinPath(io_, "err");
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE in = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            OPEN_EXISTING, 0, nullptr);
  HANDLE out = nullptr, err = nullptr;
  // Skips both kinds of missing handle: null for a closed stream and INVALID_HANDLE_VALUE for a
  // failed open.
  auto release = [&] {
    for (HANDLE h : {in, out, err}) {
      if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
  };
  try {
    out = openStream(options.out, out_path_, binary);
    err = openStream(options.err, err_path_, binary);
  } catch (...) {
    // The destructor does not run when a constructor throws, so handles and directory are given up
    // here.
    release();
    std::error_code ignored;
    std::filesystem::remove_all(FsPath(io_), ignored);
    throw;
  }
  std::vector<std::wstring> wide_args;
  for (const std::string& a : args) wide_args.push_back(FsPath(a).wstring());
  std::wstring environment;
  if (!options.env.empty()) environment = environmentWith(options.env);
  PROCESS_INFORMATION process{};
  // The new process group has the child's process id as its own id, which lets Interrupt() address
  // the child without hitting the test process. A null environment stands for no changes to this
  // process's own.
  DWORD start_error = StartProcess(FsPath(binary).wstring(), wide_args, FsPath(cwd).wstring(), in,
                                   out, err, CREATE_NEW_PROCESS_GROUP,
                                   options.env.empty() ? nullptr : &environment, &process);
  // The parent's copies go whether or not the start succeeded; start_error already holds the error
  // code, so closing handles cannot overwrite it.
  release();
  if (start_error != 0) {
    std::error_code ignored;
    std::filesystem::remove_all(FsPath(io_), ignored);
    Fail("run %s: Windows error %d", binary, static_cast<int>(start_error));
  }
  // The handle serves to wait and terminate, the id to send console events. As long as the handle
  // is open, Windows does not give the id to another process.
  process_ = reinterpret_cast<intptr_t>(process.hProcess);
  process_id_ = static_cast<intptr_t>(process.dwProcessId);
}

// Kill() and Wait() need the process handle, so it is closed after them. The captured output goes
// with the directory.
Child::~Child() {
  if (!Ended()) {
    Kill();
    Wait();
  }
  ::CloseHandle(reinterpret_cast<HANDLE>(process_));
  std::error_code ignored;
  std::filesystem::remove_all(FsPath(io_), ignored);
}

bool Child::Ended() {
  if (ended_) return true;
  // A timeout of 0 only polls. Once the process has ended, Wait() returns at once and stores the
  // exit code, so ended_ is set in one place.
  if (::WaitForSingleObject(reinterpret_cast<HANDLE>(process_), 0) != WAIT_OBJECT_0) return false;
  Wait();
  return true;
}

int Child::Wait() {
  if (ended_) return exit_code_;
  HANDLE h = reinterpret_cast<HANDLE>(process_);
  ::WaitForSingleObject(h, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(h, &code);
  ended_ = true;
  // The cast turns the 0xFFFFFFFF that Kill() sets into -1.
  exit_code_ = static_cast<int>(code);
  return exit_code_;
}

// May be called while the child runs and then gives what has been written so far; a stream not
// sent to a file gives an empty string.
std::string Child::Output() const {
  return out_path_.empty() ? "" : File(out_path_, File::Mode::kRead).ReadAll();
}

std::string Child::Errors() const {
  return err_path_.empty() ? "" : File(err_path_, File::Mode::kRead).ReadAll();
}

// A Ctrl-Break event to the program's own process group: Ctrl-C cannot be sent to another
// group.
bool Child::Interrupt() {
  // The group id is the child's process id, owing to CREATE_NEW_PROCESS_GROUP at the start. The
  // event reaches just processes that share this process's console.
  return !Ended() &&
         ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(process_id_)) != 0;
}

// Reports each name as not sent; Interrupt() and Kill() are what can stop a child here.
bool Child::Signal(std::string_view) { return false; }

// The exit code -1 (0xFFFFFFFF), which no program of this project ends with, tells it apart
// as on POSIX systems.
void Child::Kill() {
  // TerminateProcess returns before the process is gone, so Wait() has to follow where its end
  // matters, as in the destructor.
  if (!Ended()) ::TerminateProcess(reinterpret_cast<HANDLE>(process_), static_cast<UINT>(-1));
}

}  // namespace sys::testing
