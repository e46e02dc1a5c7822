#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace motrek {

// Hands the whole text to the file descriptor `fd`, continuing after a short write; a
// failure ends it without a word: the caller has no better place to say so.
void WriteAll(int fd, std::string_view text);

// The width of the terminal on `fd` in columns; 0 when `fd` is no terminal.
size_t TerminalColumns(int fd);

// The columns `text` (UTF-8) takes on a terminal: one for each character.
size_t Columns(std::string_view text);

// The first `width` columns of `text`.
std::string FitColumns(std::string_view text, size_t width);

// `n` in decimal with its thousands set apart by a blank: 3962 as "3 962".
std::string GroupThousands(int64_t n);

// `seconds` rounded to whole ones as a clock shows a time taken: "1:05", "1:02:05".
std::string ClockTime(double seconds);

// The line that stands for `n` warnings left out of the console, in at most `width`
// columns: "... и ещё 3 962 таких же предупреждения", shorter when that does not fit.
std::string MoreWarnings(int64_t n, size_t width);

// What a terminal shows of the log's lines: a run of warnings of one pattern in a row shows
// its first kShown lines as they are, then one line counting the rest, rewritten in place
// while the run grows. Any other line ends the run and is shown as it is.
class WarningRuns {
 public:
  static constexpr int64_t kShown = 5;

  // The text to write to a terminal of `width` usable columns for the log line `line`.
  // `pattern`: the warning's pattern, empty for a line that is no warning. `moved`: something
  // else was written to the terminal since the last line, so the counting line is no longer
  // the last one there and a new one begins.
  std::string Show(std::string_view line, std::string_view pattern, size_t width, bool moved);

  // Whether a run of warnings is open, which the next line may continue or end.
  bool open() const { return run_ > 0; }

 private:
  std::string pattern_;
  int64_t run_ = 0;        // warnings of pattern_ in a row
  bool counting_ = false;  // the counting line is the last line written
};

// The pattern that makes warnings alike: the format the warning was written with, its
// values left out, so that "неизвестное значение комбо %s" is one pattern whatever the
// value. A format that is nothing but values (a text passed through) gives the line itself
// with every run of digits masked.
std::string WarningPattern(std::string_view format, std::string_view line);

}  // namespace motrek
