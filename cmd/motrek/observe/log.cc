#include "cmd/motrek/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "cmd/motrek/progress.h"
#include "cmd/motrek/report.h"
#include "cmd/motrek/run.h"

namespace motrek {
namespace {

int log_fd = -1;
bool muted = false;

// Hands the whole line to one output, continuing after a short write; a failure ends it.
void writeAll(int fd, std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void setOutput(int fd) { log_fd = fd; }

// The log file is the record of the run: it gets the line whatever became of the console.
void WriteLine(std::string_view line) {
  if (muted) return;
  progress::Erase();  // the console must read exactly as the log
  writeAll(STDOUT_FILENO, line);
  if (log_fd >= 0) writeAll(log_fd, line);
}

void WriteFailure(std::string_view line) {
  report::Failed(line);
  WriteLine(line);
}

void Mute() { muted = true; }

void WriteStderr(std::string_view text) { writeAll(STDERR_FILENO, text); }

std::string LogLine(std::string text) {
  if (text.empty() || text.back() != '\n') text += '\n';
  return text;
}

void Fatal(const std::string& text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  progress::Erase();
  WriteStderr(LogLine(stamp + text));
  report::Failed(text);
  report::Finish(Run().old_dir);  // nothing before the log exists; the backup copy after it
  std::exit(1);
}

void Err(const std::exception& err) {
  WriteFailure(LogLine("ОШИБКА: " + std::string(err.what())));
  throw RunEnded{1};
}

}  // namespace motrek
