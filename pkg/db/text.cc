#include "pkg/db/text.h"

#include <strings.h>

#include <cstdio>
#include <optional>

#include "pkg/db/value_text.h"
#include "pkg/sys/date.h"

namespace db {
namespace {

// A point in time as the stored text wrote it.
struct Moment {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::string fraction;  // digits of the fraction of a second, as written
  int offset = 0;        // minutes east of UTC
};

// Reads a text from left to right; every step either consumes what it expects or fails.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool atEnd() const { return pos_ == text_.size(); }

  bool literal(char c) {
    if (atEnd() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  bool oneOf(std::string_view chars) {
    if (atEnd() || chars.find(text_[pos_]) == std::string_view::npos) return false;
    ++pos_;
    return true;
  }

  // Exactly `width` digits.
  bool number(size_t width, int& out) {
    if (text_.size() - pos_ < width) return false;
    int n = 0;
    for (size_t i = 0; i < width; ++i) {
      char c = text_[pos_ + i];
      if (c < '0' || c > '9') return false;
      n = n * 10 + (c - '0');
    }
    pos_ += width;
    out = n;
    return true;
  }

  // One to `max` digits.
  bool digits(size_t max, std::string& out) {
    size_t start = pos_;
    while (pos_ < text_.size() && pos_ - start < max && text_[pos_] >= '0' && text_[pos_] <= '9')
      ++pos_;
    out = std::string(text_.substr(start, pos_ - start));
    return !out.empty();
  }

  std::string_view rest() const { return text_.substr(pos_); }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

bool readDate(Cursor& c, Moment& m) {
  if (!sys::IsCalendarDate(c.rest().substr(0, 10))) return false;
  return c.number(4, m.year) && c.literal('-') && c.number(2, m.month) && c.literal('-') &&
         c.number(2, m.day);
}

// hour:minute, then with `seconds` ":second" and an optional fraction of up to nine digits.
bool readClock(Cursor& c, Moment& m, bool seconds) {
  if (!c.number(2, m.hour) || !c.literal(':') || !c.number(2, m.minute)) return false;
  if (m.hour > 23 || m.minute > 59) return false;
  if (!seconds) return true;
  if (!c.literal(':') || !c.number(2, m.second) || m.second > 59) return false;
  if (c.literal('.') && !c.digits(9, m.fraction)) return false;
  return true;
}

// A signed offset of hours and minutes, with or without a colon between them.
bool readOffset(Cursor& c, Moment& m, bool colon) {
  bool east = c.literal('+');
  if (!east && !c.literal('-')) return false;
  int hours = 0, minutes = 0;
  if (!c.number(2, hours) || (colon && !c.literal(':')) || !c.number(2, minutes)) return false;
  if (hours > 24 || minutes > 59) return false;
  m.offset = (east ? 1 : -1) * (hours * 60 + minutes);
  return true;
}

bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// "2023-05-17 08:30:00.5 +0300 MSK", as a time value prints itself, with a monotonic clock
// reading ("m=+0.001") possibly following.
std::optional<Moment> printedForm(std::string_view text) {
  size_t clock = text.find("m=");
  if (clock != std::string_view::npos) text = text.substr(0, clock);
  Cursor c(trimBlanks(text));
  Moment m;
  if (!readDate(c, m) || !c.literal(' ') || !readClock(c, m, true) || !c.literal(' ') ||
      !readOffset(c, m, false) || !c.literal(' ')) {
    return std::nullopt;
  }
  std::string_view zone = c.rest();
  if (zone.empty()) return std::nullopt;
  for (char ch : zone) {
    if (isBlank(ch)) return std::nullopt;
  }
  return m;
}

enum class Part { kOffset, kSeconds, kMinutes, kDay };

// Date, then per `part`: a clock with seconds and an offset "+03:00", a clock with seconds,
// a clock of hour and minute, or nothing.
std::optional<Moment> isoForm(std::string_view text, Part part) {
  Cursor c(text);
  Moment m;
  if (!readDate(c, m)) return std::nullopt;
  if (part != Part::kDay) {
    if (!c.oneOf(" T") || !readClock(c, m, part != Part::kMinutes)) return std::nullopt;
    if (part == Part::kOffset && !readOffset(c, m, true)) return std::nullopt;
  }
  if (!c.atEnd()) return std::nullopt;
  return m;
}

std::optional<Moment> parseMoment(std::string_view text) {
  if (auto m = printedForm(text)) return m;
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  for (Part part : {Part::kOffset, Part::kSeconds, Part::kMinutes, Part::kDay}) {
    if (auto m = isoForm(text, part)) return m;
  }
  return std::nullopt;
}

std::string rfc3339(const Moment& m) {
  // Written out digit by digit: it runs for every date of every old row, where a formatted
  // print costs more than the parse before it.
  auto two = [](char* at, int n) {
    at[0] = static_cast<char>('0' + n / 10 % 10);
    at[1] = static_cast<char>('0' + n % 10);
  };
  char buf[20] = "0000-00-00T00:00:00";
  two(buf, m.year / 100);
  two(buf + 2, m.year % 100);
  two(buf + 5, m.month);
  two(buf + 8, m.day);
  two(buf + 11, m.hour);
  two(buf + 14, m.minute);
  two(buf + 17, m.second);
  std::string out(buf, 19);
  std::string fraction = m.fraction;
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (!fraction.empty()) out += "." + fraction;
  if (m.offset == 0) return out + "Z";
  int minutes = m.offset < 0 ? -m.offset : m.offset;
  char zone[7] = "+00:00";
  zone[0] = m.offset < 0 ? '-' : '+';
  two(zone + 1, minutes / 60);
  two(zone + 4, minutes % 60);
  return out + zone;
}

// Compared without regard to case, and without a copy: it runs for every text of a row.
}  // namespace

bool IsDateType(std::string_view decl) {
  auto is = [decl](std::string_view name) {
    return decl.size() == name.size() && strncasecmp(decl.data(), name.data(), name.size()) == 0;
  };
  return is("date") || is("datetime") || is("timestamp");
}

std::string DateColumnText(std::string_view text) {
  // The forms old databases mostly keep, a day or a day and a time of day, without the
  // search through every other form: parseMoment would find them as these same forms.
  if (text.size() == 10 || text.size() == 19) {
    std::optional<Moment> m = isoForm(text, text.size() == 10 ? Part::kDay : Part::kSeconds);
    if (m) return rfc3339(*m);
  }
  std::optional<Moment> m = parseMoment(text);
  return m ? rfc3339(*m) : std::string(text);
}

std::string ColumnText(const db::Rows& rows, int i) {
  if (rows.Type(i) == SQLITE_TEXT && IsDateType(rows.DeclType(i))) {
    return DateColumnText(rows.View(i));
  }
  return ValueText(rows, i);
}

}  // namespace db
