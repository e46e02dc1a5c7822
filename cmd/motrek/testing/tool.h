#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace motrek::testing {

// What every run prints first, before its log exists.
inline const std::string kBanner =
    "Программа импорта БД из программы \"Тракстан\"\nв программу \"Колеон\".\n";

// A directory under the system's temporary directory, removed with everything in it when
// the object goes away.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }
  // `name` inside the directory, joined and spelt as the tool spells its paths ("\\" between
  // the parts on Windows), so that texts that name it compare as they are.
  std::string operator/(const std::string& name) const;

 private:
  std::string path_;
};

struct ToolResult {
  int exit_code = -1;
  std::string out;  // standard output
  std::string err;  // error stream
};

// Runs `binary` with `args` in the directory `cwd`, with no standard input, and collects its
// outputs and exit code. argv[0] is `binary` as given.
ToolResult RunTool(const std::string& binary, const std::vector<std::string>& args,
                   const std::string& cwd);

// As RunTool, with the variables `env` set in its environment beside this process's own (the
// fault injection's, pkg/sys/fault.h). A kill ends it with the exit code -1.
ToolResult RunToolWith(const std::string& binary, const std::vector<std::string>& args,
                       const std::string& cwd,
                       const std::vector<std::pair<std::string, std::string>>& env);

// Makes sample data with the sample tool `sample`, run in `cwd`: a stand-in target program
// directory `prog` and an old database `old_db` of `vehicles` vehicles, with `photos` above 0
// also its photo database. Returns the result of the step that failed, or of the last one.
// Runs `binary` with its error stream on a pseudo-terminal of `columns` columns, and its
// standard output there too when `out_on_terminal`, else in a file. `err` is what the
// terminal received; `out` the file's content.
// `term` is the tool's TERM ("" for none).
ToolResult RunOnTerminal(const std::string& binary, const std::vector<std::string>& args,
                         const std::string& cwd, unsigned short columns, bool out_on_terminal,
                         const std::string& term = "xterm");

// Holds a write transaction on the database at `path`, as the application does while it
// saves: a connection of its own, on a thread of its own, runs `sql` after BEGIN IMMEDIATE
// and commits after `hold_ms` milliseconds. The system's file locks keep the tool, and this
// process's other connections, out while it holds. Null when the transaction did not open.
class HeldTransaction;
std::shared_ptr<HeldTransaction> HoldWriteTransaction(const std::string& path,
                                                      const std::string& sql, int64_t hold_ms);

// Waits for the commit of `held`: 0 when it worked, else SQLite's code or -1 for none held.
int ExitCodeOf(const std::shared_ptr<HeldTransaction>& held);

// For a run of a build for tests that stops at test points (MOTREK_FAULT_HOLD_AT and
// MOTREK_FAULT_HOLD, cmd/motrek/run/test_hooks.h): waits until the run has stopped and
// written `pause_file`, and returns the name of the point; "" when `ended` says that the run
// ended first. Resume lets the stopped run go on.
std::string WaitForPause(const std::string& pause_file, const std::function<bool()>& ended);
void Resume(const std::string& pause_file);

ToolResult MakeSamplePair(const std::string& sample, const std::string& prog,
                          const std::string& old_db, int vehicles, int photos,
                          const std::string& cwd);

// What a terminal of `columns` columns shows after receiving `stream`, every line it ever
// held, a line that wrapped joined again: characters overwrite in place and wrap at the last
// column; carriage return, line feed, erase to the end of the line and cursor up act as on a
// terminal.
std::vector<std::string> Screen(const std::string& stream, size_t columns);

std::string ReadFile(const std::string& path);
// The permission bits (0777) of the file at `path` where files carry them; 0 elsewhere.
int ModeBitsOf(const std::string& path);
// Gives the file at `path` the permission bits `bits` where files carry them.
void SetModeBitsOf(const std::string& path, int bits);
// Creates or truncates `path` with `content`; throws, failing the test, when that fails.
void WriteFile(const std::string& path, const std::string& content);

}  // namespace motrek::testing
