#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "cmd/motrek/observe/console.h"
#include "cmd/motrek/observe/observer.h"
#include "pkg/sys/format.h"

namespace motrek {

class ProgressLine;

// Thrown by Error and Err after their line is written: it unwinds the run, so every open
// statement, transaction and connection is closed by its owner on the way, and main ends
// the process with `code`. It is deliberately not a sys::Failure, so code that handles
// failures (a photo that cannot be stored, for one) never swallows it.
struct RunEnded {
  int code;
};

// Formats one line for the log: appends "\n" unless the text already ends with a line feed.
std::string LogLine(std::string text);

// The run log: each line to the standard output and then to "motrek.log". Before SetOutput
// it writes to the standard output alone.
class Log {
 public:
  // Routes the log to the standard output and then to the file descriptor `fd`.
  void SetOutput(int fd) { fd_ = fd; }

  // The progress line to erase before every console line, so the console reads exactly as
  // the log; the observer that learns the line ending the run; the step that ends a run on
  // a fatal report. Each may be left unset.
  void SetProgress(ProgressLine* progress) { progress_ = progress; }
  ProgressLine* progress() const { return progress_; }
  void SetObserver(Observer* observer) { observer_ = observer; }
  void OnFatal(std::function<void()> hook) { on_fatal_ = std::move(hook); }
  // The step before the line that ends the run is written (the open stage settled); what it
  // returns is added to the line, before its line end.
  void OnFailure(std::function<std::string()> hook) { on_failure_ = std::move(hook); }

  // How Err words a failure after "ОШИБКА: "; unset, it is the failure's text unchanged.
  void Describe(std::function<std::string(const std::exception&)> describe) {
    describe_ = std::move(describe);
  }

  // From now on the log writes nothing anywhere: the dry run reports on its own.
  void Mute() { muted_ = true; }

  // Writes `line` as it is to each output, first the standard output, then the log file. A
  // failed write is ignored; the log file gets the line even when the console failed.
  void WriteLine(std::string_view line) { writeLine(line, {}); }

  // Writes `text` as it is to the error stream, ignoring failures: the run's end, the usage,
  // a warning of the report. On a terminal it lands below the log's last line, which a run of
  // warnings then no longer rewrites in place.
  void WriteError(std::string_view text);

  // WriteLine for the line that ends the run; the observer learns it first. The open stage's
  // progress line is left on the screen above it (ProgressLine::Settle).
  void WriteFailure(std::string_view line);

  // A plain line, always ending with "\r\n".
  template <typename... Args>
  void Info(std::string_view format, const Args&... args) {
    WriteLine(LogLine(sys::Sprintf(std::string(format) + "\r\n", args...)));
  }

  // A warning; the run goes on. The log file gets every warning; a terminal shows a run of
  // warnings of one format as its first few lines and a count of the rest (WarningRuns).
  template <typename... Args>
  void Warning(std::string_view format, const Args&... args) {
    writeLine(LogLine(sys::Sprintf("Предупреждение: " + std::string(format), args...)), format);
    if (observer_ != nullptr) observer_->Warned();
  }

  // An error line; then the run ends with exit code 1.
  template <typename... Args>
  [[noreturn]] void Error(std::string_view format, const Args&... args) {
    WriteFailure(LogLine(sys::Sprintf("ОШИБКА: " + std::string(format), args...)));
    throw RunEnded{1};
  }

  // The error's text as Describe words it, else unchanged (a percent sign included); then the
  // run ends with exit code 1.
  [[noreturn]] void Err(const std::exception& err);

  // The fatal report, for failures before the run log exists and of the backup copy: the
  // text on the error stream with the local date and time in front ("2026/12/16 09:05:01 "),
  // then the OnFatal step, then the process ends with exit code 1. The log file is never
  // touched.
  [[noreturn]] void Fatal(const std::string& text);

 private:
  // WriteLine for a line written with `format`, empty for a line that is no warning.
  void writeLine(std::string_view line, std::string_view format);

  int fd_ = -1;
  bool muted_ = false;
  ProgressLine* progress_ = nullptr;
  Observer* observer_ = nullptr;
  std::function<void()> on_fatal_;
  std::function<std::string()> on_failure_;
  std::function<std::string(const std::exception&)> describe_;
  WarningRuns runs_;
  bool error_written_ = false;  // the error stream written since the last line on a terminal
};

}  // namespace motrek
