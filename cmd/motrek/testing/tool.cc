#include "cmd/motrek/testing/tool.h"

#include <fcntl.h>
#include <pty.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace motrek::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "motrek-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  // A test must not go on as if a file it could not write held what it meant to put there.
  if (!out) throw std::runtime_error("cannot write " + path);
}

ToolResult RunTool(const std::string& binary, const std::vector<std::string>& args,
                   const std::string& cwd) {
  TempDir io;
  std::string out_path = io / "out", err_path = io / "err";
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || chdir(cwd.c_str()) != 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ToolResult result;
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = ReadFile(out_path);
  result.err = ReadFile(err_path);
  return result;
}

ToolResult MakeSamplePair(const std::string& sample, const std::string& prog,
                          const std::string& old_db, int vehicles, int photos,
                          const std::string& cwd) {
  ToolResult made = RunTool(sample, {"target", prog}, cwd);
  if (made.exit_code != 0) return made;
  std::vector<std::string> args = {"old", old_db, "--vehicles", std::to_string(vehicles)};
  if (photos > 0) args.insert(args.end(), {"--photos", std::to_string(photos)});
  return RunTool(sample, args, cwd);
}

ToolResult RunOnTerminal(const std::string& binary, const std::vector<std::string>& args,
                         const std::string& cwd, unsigned short columns, bool out_on_terminal) {
  TempDir io;
  std::string out_path = io / "out";
  int master = -1, slave = -1;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = columns;
  if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = out_on_terminal ? dup(slave) : open(out_path.c_str(), O_WRONLY | O_CREAT, 0600);
    if (in < 0 || out < 0 || chdir(cwd.c_str()) != 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(slave, 2);
    close(master);
    close(slave);
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  close(slave);
  ToolResult result;
  char buf[4096];
  for (;;) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) {
      result.err.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the tool has ended and the terminal has no writer left
    }
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (!out_on_terminal) result.out = ReadFile(out_path);
  return result;
}

pid_t HoldWriteTransaction(const std::string& path, const std::string& sql, int64_t hold_ms) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    sqlite3* db = nullptr;
    std::string begin = "BEGIN IMMEDIATE; " + sql;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, begin.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      _exit(2);
    }
    char one = 1;
    if (write(ready[1], &one, 1) != 1) _exit(3);
    usleep(static_cast<useconds_t>(hold_ms * 1000));
    sqlite3_busy_timeout(db, 10000);
    _exit(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : 4);
  }
  close(ready[1]);
  char one = 0;
  bool opened = read(ready[0], &one, 1) == 1;
  close(ready[0]);
  return opened ? pid : -1;
}

int ExitCodeOf(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> Screen(const std::string& stream, size_t columns) {
  std::vector<std::vector<std::string>> rows(1);
  std::vector<bool> wrapped(1, false);  // the row goes on from the one above
  size_t row = 0, col = 0;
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
      down(false);
    } else if (stream.compare(i, 3, "\x1b[K") == 0) {
      if (rows[row].size() > col) rows[row].resize(col);
      i += 2;
    } else if (stream.compare(i, 3, "\x1b[A") == 0) {
      if (row > 0) --row;
      i += 2;
    } else {
      size_t len = 1;
      while (i + len < stream.size() &&
             (static_cast<unsigned char>(stream[i + len]) & 0xC0) == 0x80) {
        ++len;
      }
      if (col == columns) {
        col = 0;
        down(true);
      }
      std::vector<std::string>& line = rows[row];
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
  for (std::string& line : lines) line.erase(line.find_last_not_of(' ') + 1);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

}  // namespace motrek::testing
