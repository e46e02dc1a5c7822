#include "cmd/motrek/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace motrek {
namespace {

int log_fd = -1;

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
  writeAll(STDOUT_FILENO, line);
  if (log_fd >= 0) writeAll(log_fd, line);
}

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
  WriteStderr(LogLine(stamp + text));
  std::exit(1);
}

void Err(const std::exception& err) {
  WriteLine(LogLine("ОШИБКА: " + std::string(err.what())));
  throw RunEnded{1};
}

}  // namespace motrek
