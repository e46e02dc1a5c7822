#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "pkg/sys/format.h"

namespace motrek {

// Thrown by Error and Err after their line is written: it unwinds the run, so every open
// statement, transaction and connection is closed by its owner on the way, and main ends
// the process with `code`. It is deliberately not a sys::Failure, so code that handles
// failures (a photo that cannot be stored, for one) never swallows it.
struct RunEnded {
  int code;
};

// Routes the run log to the standard output and then to the file descriptor `fd`. Before
// this runs the log writes to the standard output alone.
void setOutput(int fd);

// Writes `line` as it is to each output, first the standard output, then the log file. A
// failed write is ignored; the log file gets the line even when the console failed.
void WriteLine(std::string_view line);

// WriteLine for the line that ends the run; the run report keeps it too.
void WriteFailure(std::string_view line);

// From now on the run log writes nothing anywhere: the dry run reports on its own.
void Mute();

// Writes `text` to the error stream as it is, ignoring failures.
void WriteStderr(std::string_view text);

// Formats one line for the log: appends "\n" unless the text already ends with a line feed.
std::string LogLine(std::string text);

// A plain line, always ending with "\r\n".
template <typename... Args>
void Info(std::string_view format, const Args&... args) {
  WriteLine(LogLine(sys::Sprintf(std::string(format) + "\r\n", args...)));
}

// A warning; the run goes on.
template <typename... Args>
void Warning(std::string_view format, const Args&... args) {
  WriteLine(LogLine(sys::Sprintf("Предупреждение: " + std::string(format), args...)));
}

// An error line; then the run ends with exit code 1.
template <typename... Args>
[[noreturn]] void Error(std::string_view format, const Args&... args) {
  WriteFailure(LogLine(sys::Sprintf("ОШИБКА: " + std::string(format), args...)));
  throw RunEnded{1};
}

// The fatal report, for failures before the run log exists and of the backup copy: the
// text on the error stream with the local date and time in front ("2026/12/16 09:05:01 "),
// then the process ends with exit code 1. The log file is never touched.
[[noreturn]] void Fatal(const std::string& text);

// The error's text, unchanged (a percent sign included); then the run ends with exit code 1.
[[noreturn]] void Err(const std::exception& err);

}  // namespace motrek
