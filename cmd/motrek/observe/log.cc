#include "cmd/motrek/observe/log.h"

#include <cstdlib>
#include <ctime>

#include "cmd/motrek/observe/progress.h"
#include "pkg/sys/os.h"

namespace motrek {

// The log file is the record of the run: it gets the line whatever became of the console.
// Only a terminal has its runs of warnings shortened: a console written to a file or a pipe
// is the log byte for byte.
void Log::writeLine(std::string_view line, std::string_view format) {
  if (muted_) return;
  if (progress_ != nullptr) progress_->Erase();
  // Runs of warnings are counted on a line rewritten in place: only where the terminal can.
  size_t columns =
      (format.empty() && !runs_.open()) || !sys::TerminalMovesCursor(1) ? 0 : TerminalColumns(1);
  if (columns == 0) {
    WriteAll(1, line);
  } else {
    std::string pattern = format.empty() ? "" : WarningPattern(format, line);
    WriteAll(1, runs_.Show(line, pattern, columns > 1 ? columns - 1 : columns, error_written_));
    error_written_ = false;
  }
  if (fd_ >= 0) WriteAll(fd_, line);
}

void Log::WriteError(std::string_view text) {
  error_written_ = true;
  WriteAll(2, text);
}

void Log::WriteFailure(std::string_view line) {
  std::string text(line);
  if (on_failure_) {
    size_t end = text.find_last_not_of("\r\n");
    text.insert(end == std::string::npos ? 0 : end + 1, on_failure_());
  }
  if (observer_ != nullptr) observer_->Failed(text);
  if (progress_ != nullptr && !muted_) progress_->Settle();
  WriteLine(text);
}

std::string LogLine(std::string text) {
  if (text.empty() || text.back() != '\n') text += '\n';
  return text;
}

void Log::Fatal(const std::string& text) {
  std::time_t now = std::time(nullptr);
  std::tm local = sys::LocalTime(now);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  if (progress_ != nullptr) progress_->Erase();
  WriteError(LogLine(stamp + text));
  if (observer_ != nullptr) observer_->Failed(text);
  if (on_fatal_) on_fatal_();  // nothing before the log exists; the backup copy after it
  std::exit(1);
}

void Log::Err(const std::exception& err) {
  WriteFailure(LogLine("ОШИБКА: " + (describe_ ? describe_(err) : std::string(err.what()))));
  throw RunEnded{1};
}

}  // namespace motrek
