#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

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
// the system cannot force a directory (Windows), a directory that exists is left as it is.
void SyncPath(const std::string& path);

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
    kRead,    // an existing file, from its start
    kCreate,  // created (bits 0755 before the umask) or emptied, then written from its start
    kAppend,  // an existing file, written at its end
  };

  File(const std::string& path, Mode mode);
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
  // Forces what was written to the disk.
  void Sync();
  void Close();

 private:
  std::string path_;
  intptr_t handle_;  // a descriptor, or a Windows HANDLE; -1 when closed
};

}  // namespace sys
