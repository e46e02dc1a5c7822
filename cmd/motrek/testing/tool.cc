/*
 * Helpers for tests that run the tool as a separate process and examine what it leaves: scratch
 * files, launches that end in a ToolResult, a database lock held from a second thread, and a small
 * terminal model. HoldWriteTransaction returns only once its lock is taken or refused, so a test
 * can start the tool right after it and ask ExitCodeOf last. Screen turns raw terminal bytes, such
 * as RunOnTerminal collects, into the lines a person would see.
 */
#include "cmd/motrek/testing/tool.h"

#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "pkg/file/path.h"
#include "pkg/sys/os.h"
#include "pkg/sys/testing/system.h"

namespace motrek::testing {

TempDir::TempDir() : path_(sys::MakeTempDir("motrek-test-")) {}

std::string TempDir::operator/(const std::string& name) const {
  return file::JoinPath(path_, name);
}

TempDir::~TempDir() {
  // A destructor must not throw, so a failed removal is ignored.
  std::error_code ignored;
  std::filesystem::remove_all(sys::FsPath(path_), ignored);
}

// A file that cannot be opened reads as "", the same as an empty one.
std::string ReadFile(const std::string& path) {
  std::ifstream in(sys::FsPath(path), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

int ModeBitsOf(const std::string& path) {
  return sys::File(path, sys::File::Mode::kRead).ModeBits() & 0777;
}

void SetModeBitsOf(const std::string& path, int bits) {
  sys::File(path, sys::File::Mode::kRead).SetModeBits(bits);
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(sys::FsPath(path), std::ios::binary | std::ios::trunc);
  out << content;
  // Closing flushes the buffer, so a write that fails only then still shows in the check below.
  out.close();
  // A test must not go on as if a file it could not write held what it meant to put there.
  if (!out) throw std::runtime_error("cannot write " + path);
}

ToolResult RunTool(const std::string& binary, const std::vector<std::string>& args,
                   const std::string& cwd) {
  sys::testing::ProcessResult run = sys::testing::RunProcess(binary, args, cwd);
  return ToolResult{run.exit_code, std::move(run.out), std::move(run.err)};
}

ToolResult RunToolWith(const std::string& binary, const std::vector<std::string>& args,
                       const std::string& cwd,
                       const std::vector<std::pair<std::string, std::string>>& env) {
  sys::testing::ChildOptions options;
  options.out = sys::testing::ChildStream::kFile;
  options.err = sys::testing::ChildStream::kFile;
  options.env = env;
  sys::testing::Child child(binary, args, cwd, options);
  // Waits before reading, so both outputs are complete.
  int code = child.Wait();
  return ToolResult{code, child.Output(), child.Errors()};
}

std::string WaitForPause(const std::string& pause_file, const std::function<bool()>& ended) {
  return sys::testing::WaitForPath(pause_file, ended) ? ReadFile(pause_file) : "";
}

void Resume(const std::string& pause_file) { std::filesystem::remove(sys::FsPath(pause_file)); }

ToolResult MakeSamplePair(const std::string& sample, const std::string& prog,
                          const std::string& old_db, int vehicles, int photos,
                          const std::string& cwd) {
  ToolResult made = RunTool(sample, {"target", prog}, cwd);
  // The old database is made only after the target directory succeeded.
  if (made.exit_code != 0) return made;
  std::vector<std::string> args = {"old", old_db, "--vehicles", std::to_string(vehicles)};
  if (photos > 0) args.insert(args.end(), {"--photos", std::to_string(photos)});
  return RunTool(sample, args, cwd);
}

ToolResult RunOnTerminal(const std::string& binary, const std::vector<std::string>& args,
                         const std::string& cwd, unsigned short columns, bool out_on_terminal,
                         const std::string& term) {
  sys::testing::ProcessResult run =
      sys::testing::RunOnTerminal(binary, args, cwd, columns, out_on_terminal, term);
  return ToolResult{run.exit_code, std::move(run.out), std::move(run.err)};
}

// One write transaction on its own thread. The thread uses `this`, so the object can be neither
// copied nor moved, and its destructor waits for the commit.
class HeldTransaction {
 public:
  HeldTransaction(const std::string& path, const std::string& sql, int64_t hold_ms) {
    std::promise<bool> opened;
    std::future<bool> is_open = opened.get_future();
    thread_ = std::thread([this, path, sql, hold_ms, opened = std::move(opened)]() mutable {
      sqlite3* db = nullptr;
      std::string begin = "BEGIN IMMEDIATE; " + sql;
      // With no busy timeout set yet, a database already locked by another connection fails at
      // once instead of waiting.
      if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
          sqlite3_exec(db, begin.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        // Read before the close, which ends the handle's life.
        result_ = sqlite3_errcode(db);
        sqlite3_close(db);
        opened.set_value(false);
        return;
      }
      opened.set_value(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
      // The commit may have to wait for readers to leave; it tries for up to 10 seconds before
      // giving SQLITE_BUSY.
      sqlite3_busy_timeout(db, 10000);
      result_ = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_close(db);
    });
    // Blocks until the thread has reported, so `open_` is settled when the constructor returns.
    open_ = is_open.get();
  }
  HeldTransaction(const HeldTransaction&) = delete;
  HeldTransaction& operator=(const HeldTransaction&) = delete;
  ~HeldTransaction() { Wait(); }

  bool open() const { return open_; }

  int Wait() {
    // The join is what makes reading `result_` free of a race, as the thread writes it without a
    // lock. A second call skips the join and returns the same code.
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  std::thread thread_;
  bool open_ = false;
  int result_ = -1;
};

std::shared_ptr<HeldTransaction> HoldWriteTransaction(const std::string& path,
                                                      const std::string& sql, int64_t hold_ms) {
  auto held = std::make_shared<HeldTransaction>(path, sql, hold_ms);
  // Dropping `held` here joins the thread, which has already given up.
  if (!held->open()) return nullptr;
  return held;
}

int ExitCodeOf(const std::shared_ptr<HeldTransaction>& held) {
  return held == nullptr ? -1 : held->Wait();
}

// Keeps a grid of cells, each holding one whole UTF-8 character, and moves a cursor over it. Rows
// are added and never scrolled away; wide and combining characters still count as one cell each.
std::vector<std::string> Screen(const std::string& stream, size_t columns) {
  std::vector<std::vector<std::string>> rows(1);
  std::vector<bool> wrapped(1, false);  // the row goes on from the one above
  size_t row = 0, col = 0;
  // Only a newly added row takes the `wrap` flag; moving down into an existing row leaves its flag
  // alone.
  auto down = [&](bool wrap) {
    if (++row == rows.size()) {
      rows.emplace_back();
      wrapped.push_back(wrap);
    }
  };
  for (size_t i = 0; i < stream.size(); ++i) {
    char c = stream[i];
    if (c == '\r') {
      col = 0;
    } else if (c == '\n') {
      // The column stays: a new line at the left edge takes "\r\n".
      down(false);
    } else if (stream.compare(i, 3, "\x1b[K") == 0) {
      if (rows[row].size() > col) rows[row].resize(col);
      i += 2;
    } else if (stream.compare(i, 3, "\x1b[A") == 0) {
      if (row > 0) --row;
      i += 2;
    } else {
      size_t len = 1;
      // Bytes of the form 10xxxxxx continue a character: "я" is D1 8F, and 8F & C0 is 80, so both
      // bytes share one cell.
      while (i + len < stream.size() &&
             (static_cast<unsigned char>(stream[i + len]) & 0xC0) == 0x80) {
        ++len;
      }
      // Wrapping waits for the next character: with 3 columns "abc" stays on its row, and only a
      // "d" after it opens another, so "abc\r\n" leaves no blank row.
      if (col == columns) {
        col = 0;
        down(true);
      }
      std::vector<std::string>& line = rows[row];
      // Fills the gap with spaces when the cursor stands beyond the end of the row.
      if (line.size() <= col) line.resize(col + 1, " ");
      line[col++] = stream.substr(i, len);
      i += len - 1;
    }
  }
  std::vector<std::string> lines;
  for (size_t r = 0; r < rows.size(); ++r) {
    std::string line;
    for (const std::string& cell : rows[r]) line += cell;
    if (r > 0 && wrapped[r]) {
      lines.back() += line;
    } else {
      lines.push_back(line);
    }
  }
  // For a line of spaces alone the search gives npos, and npos + 1 is 0, so the whole line is
  // erased.
  for (std::string& line : lines) line.erase(line.find_last_not_of(' ') + 1);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

}  // namespace motrek::testing
