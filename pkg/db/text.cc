#include "cmd/motrek/table.h"

#include <strings.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>

#include "cmd/motrek/db.h"
#include "cmd/motrek/ids.h"
#include "cmd/motrek/log.h"
#include "cmd/motrek/report.h"
#include "cmd/motrek/run.h"
#include "cmd/motrek/stage.h"
#include "pkg/sys/date.h"
#include "pkg/sys/error.h"
#include "pkg/sys/utf8.h"

namespace motrek {
namespace {

// Code points of the bytes 0x80 to 0xFF of Windows-1251; 0x98 is unassigned.
// clang-format off
constexpr char16_t kUpperHalf[128] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0xFFFD, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // A0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // A8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // B8
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,  // C0
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,  // C8
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,  // D0
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,  // D8
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,  // E0
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,  // E8
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,  // F0
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,  // F8
};
// clang-format on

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
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", m.year, m.month, m.day, m.hour,
                m.minute, m.second);
  std::string out = buf;
  std::string fraction = m.fraction;
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (!fraction.empty()) out += "." + fraction;
  if (m.offset == 0) return out + "Z";
  int minutes = m.offset < 0 ? -m.offset : m.offset;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", m.offset < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  return out + buf;
}

// Compared without regard to case, and without a copy: it runs for every text of a row.
}  // namespace

bool IsDateType(std::string_view decl) {
  auto is = [decl](std::string_view name) {
    return decl.size() == name.size() && strncasecmp(decl.data(), name.data(), name.size()) == 0;
  };
  return is("date") || is("datetime") || is("timestamp");
}

namespace {

void decodeInto(std::string_view bytes, std::string& out) {
  out.clear();
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else {
      sys::AppendUtf8(out, kUpperHalf[b - 0x80]);
    }
  }
}

}  // namespace

std::string DecodeWindows1251ToUTF8(std::string_view bytes) {
  std::string out;
  decodeInto(bytes, out);
  return out;
}

std::string EncodeUTF8ToWindows1251(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t pos = 0; pos < utf8.size();) {
    size_t start = pos;
    char32_t cp = sys::NextUtf8(utf8, pos);
    int byte = cp < 0x80 ? static_cast<int>(cp) : -1;
    if (cp >= 0x0410 && cp <= 0x044F) byte = static_cast<int>(0xC0 + (cp - 0x0410));  // А to я
    for (int i = 0; byte < 0 && i < 0x40; ++i) {
      if (cp != 0xFFFD && kUpperHalf[i] == cp) byte = 0x80 + i;
    }
    if (byte < 0) {
      sys::Fail("cannot encode %s in Windows-1251", std::string(utf8.substr(start, pos - start)));
    }
    out += static_cast<char>(byte);
  }
  return out;
}

std::string RealText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(end - buf));  // shortest: "-1.5e+06"
  size_t e = sci.find('e');
  int exponent = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  if (exponent < -4 || exponent > 5) return std::string(sci);

  std::string out;
  std::string_view mantissa = sci.substr(0, e);
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (point >= static_cast<int>(digits.size())) {
    out += digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point)) + "." +
           digits.substr(static_cast<size_t>(point));
  }
  return out;
}

std::string DateColumnText(std::string_view text) {
  std::optional<Moment> m = parseMoment(text);
  return m ? rfc3339(*m) : std::string(text);
}

std::string ColumnText(const db::Rows& rows, int i) {
  switch (rows.Type(i)) {
    case SQLITE_NULL:
      return {};
    case SQLITE_INTEGER:
      return std::to_string(rows.Int(i));
    case SQLITE_FLOAT:
      return RealText(rows.Real(i));
    case SQLITE_TEXT:
      if (IsDateType(rows.DeclType(i))) return DateColumnText(rows.Bytes(i));
      return rows.Bytes(i);
    default:
      return rows.Bytes(i);
  }
}

void ReadRow(const db::Rows& rows, std::vector<std::string>& row) {
  for (size_t i = 0; i < row.size(); ++i) {
    int column = static_cast<int>(i);
    if (rows.Type(column) == SQLITE_TEXT && !IsDateType(rows.DeclType(column))) {
      decodeInto(rows.View(column), row[i]);  // most columns: no copy before decoding
    } else {
      decodeInto(ColumnText(rows, column), row[i]);
    }
  }
}

void ImportTable(const std::string& src, const std::string& dest, const std::vector<Rule>& rules) {
  Info("Импорт таблицы %s", src);
  std::vector<std::string> columns;
  NameMap names;
  for (const Rule& rule : rules) {
    if (rule.Src.empty()) continue;
    for (std::string& name : SplitNames(rule.Src)) {
      names[name] = columns.size();
      columns.push_back(std::move(name));
    }
  }
  report::CopyBegin(src, dest, rules);
  db::Rows rows =
      Run().source->Query("SELECT " + JoinNames(columns) + " FROM " + src + " ORDER BY id");

  // Only the first copy of an old table records: "drivers" is copied twice, and its links
  // must point to the rows of the first copy.
  auto known = IdsByTable.find(src);
  Ids* record = known != IdsByTable.end() && known->second.StartID <= 0 ? &known->second : nullptr;

  RowWriter writer(src, dest, rules, names);
  StageBatch batch;
  int64_t count = 0;
  std::vector<std::string> row(columns.size());
  while (rows.Next()) {
    ReadRow(rows, row);
    report::RowRead(row[0]);
    int64_t id = writer.Insert(row);
    if (id == 0) continue;
    report::RowWritten();
    if (count == 0) {
      auto first = FirstNewID.find(dest);
      if (first == FirstNewID.end() || first->second <= 0) FirstNewID[dest] = id;
      if (record != nullptr) record->StartID = id;
    }
    if (record != nullptr) {
      record->Ids.Set(row[0], id);
      record->EndID = id;
    }
    ++count;
    RowWritten();
  }
  batch.Commit();
  report::CopyEnd();
  Info("Скопировано записей: %d", count);
}

}  // namespace motrek
