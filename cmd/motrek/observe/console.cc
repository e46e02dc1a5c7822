/*
 * Measures and shortens text for a terminal and folds runs of similar warnings into one counting
 * line. WarningPattern gives the key by which WarningRuns::Show recognises a run, and MoreWarnings
 * words the count once the run is long enough. Show keeps state between calls, so lines must reach
 * it in the order they are written.
 */
#include "cmd/motrek/observe/console.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pkg/sys/os.h"

namespace motrek {
namespace {

// UTF-8 continuation bytes have the form 10xxxxxx. In "я" (D1 8F) only 8F matches, so the letter
// counts once.
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void WriteAll(int fd, std::string_view text) { sys::WriteToDescriptor(fd, text); }

size_t TerminalColumns(int fd) {
  if (!sys::IsTerminal(fd)) return 0;
  // A terminal that tells no size (a serial line) is taken as the usual 80 columns.
  int columns = sys::TerminalColumns(fd);
  return columns > 0 ? static_cast<size_t>(columns) : 80;
}

size_t Columns(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += !continuation(c);
  return n;
}

std::string FitColumns(std::string_view text, size_t width) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (continuation(text[i])) continue;
    // The cut falls on the first byte of the character after the last one that fits, so no
    // character is split.
    if (chars++ == width) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

std::string GroupThousands(int64_t n) {
  std::string digits = std::to_string(n);
  size_t first = digits[0] == '-' ? 1 : 0;
  // Working from the right keeps the remaining positions valid: 1234567 gets blanks at 4, then 1.
  // Starting from `first` keeps "-123" from becoming "- 123".
  for (size_t at = digits.size(); at > first + 3; at -= 3) digits.insert(at - 3, " ");
  return digits;
}

std::string ClockTime(double seconds) {
  // Rounding before the split lets seconds carry over: 3599.5 becomes 3600 and shows as 1:00:00,
  // not 59:60.
  auto s = static_cast<long long>(seconds + 0.5);
  char buf[48];
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
  }
  return buf;
}

std::string MoreWarnings(int64_t n, size_t width) {
  // One, twenty-one, ...: "предупреждение"; two to four (not twelve to fourteen):
  // "предупреждения"; the rest "предупреждений".
  int64_t last = n % 10, last_two = n % 100;
  const char* words = "таких же предупреждений";
  if (last == 1 && last_two != 11) {
    words = "такое же предупреждение";
  } else if (last >= 2 && last <= 4 && (last_two < 12 || last_two > 14)) {
    words = "таких же предупреждения";
  }
  std::string count = GroupThousands(n);
  for (const std::string& line :
       {"... и ещё " + count + " " + words, "... и ещё " + count, "... +" + count}) {
    if (Columns(line) <= width) return line;
  }
  return FitColumns("+" + count, width);
}

std::string WarningRuns::Show(std::string_view line, std::string_view pattern, size_t width,
                              bool moved) {
  if (pattern.empty()) {
    pattern_.clear();
    run_ = 0;
    counting_ = false;
    return std::string(line);
  }
  if (run_ == 0 || pattern != pattern_) {
    pattern_ = pattern;
    run_ = 0;
    counting_ = false;
  }
  ++run_;
  if (run_ <= kShown) return std::string(line);
  // The sixth warning gives a count of 1. The text must fit the width, because the rewrite goes up
  // just one row and would miss the start of a wrapped line.
  std::string more = MoreWarnings(run_ - kShown, width);
  // The counting line is a whole line, so the progress line and whatever comes next go below
  // it; it is rewritten by going back up onto it.
  std::string text = counting_ && !moved ? "\x1b[A\r" + more + "\x1b[K\n" : more + "\n";
  // Holds after a move too: the new counting line is now the last, so the next warning rewrites
  // that one.
  counting_ = true;
  return text;
}

std::string WarningPattern(std::string_view format, std::string_view line) {
  bool words = false;
  for (size_t i = 0; i < format.size() && !words; ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      // Skips flags, width and precision and stops on the conversion letter: "%-5s\r\n" leaves
      // only blanks, so it has no words of its own.
      ++i;
      while (i + 1 < format.size() && std::strchr("-+ #0123456789.", format[i]) != nullptr) ++i;
      continue;
    }
    words = std::strchr(" \t\r\n", format[i]) == nullptr;
  }
  if (words) return std::string(format);
  std::string masked;
  for (size_t i = 0; i < line.size(); ++i) {
    if (!isDigit(line[i])) {
      masked += line[i];
    } else if (i == 0 || !isDigit(line[i - 1])) {
      // Only the first digit of a run adds a mark, so 9 and 10 give the same pattern.
      masked += '#';
    }
  }
  return masked;
}

}  // namespace motrek
