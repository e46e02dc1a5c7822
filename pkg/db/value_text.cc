#include "pkg/db/value_text.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace db {
namespace {

// The one rule, over the accessors of a result column or of a function argument. The type is
// read first: reading a value in another form converts it, after which its type is no longer
// the stored one.
template <typename Read>
std::string textOf(int type, const Read& read) {
  switch (type) {
    case SQLITE_NULL:
      return {};
    case SQLITE_INTEGER:
      return std::to_string(read.integer());
    case SQLITE_FLOAT:
      return RealText(read.real());
    case SQLITE_TEXT:
      return std::string(read.text());
    default:
      return std::string(read.blob());
  }
}

struct FromRows {
  const Rows& rows;
  int i;
  int64_t integer() const { return rows.Int(i); }
  double real() const { return rows.Real(i); }
  // Rows reads a text through sqlite3_column_text, which is always UTF-8.
  std::string_view text() const { return rows.View(i); }
  std::string_view blob() const { return rows.View(i); }
};

struct FromValue {
  sqlite3_value* value;
  int64_t integer() const { return sqlite3_value_int64(value); }
  double real() const { return sqlite3_value_double(value); }
  // As UTF-8: the bytes of the value itself would be UTF-16 in a database kept in UTF-16.
  std::string_view text() const {
    const auto* chars = reinterpret_cast<const char*>(sqlite3_value_text(value));
    return chars ? std::string_view(chars, static_cast<size_t>(sqlite3_value_bytes(value)))
                 : std::string_view();
  }
  std::string_view blob() const {
    const auto* bytes = static_cast<const char*>(sqlite3_value_blob(value));
    return bytes ? std::string_view(bytes, static_cast<size_t>(sqlite3_value_bytes(value)))
                 : std::string_view();
  }
};

}  // namespace

std::string ValueText(const Rows& rows, int column) {
  return textOf(rows.Type(column), FromRows{rows, column});
}

std::string ValueText(sqlite3_value* value) {
  return textOf(sqlite3_value_type(value), FromValue{value});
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

}  // namespace db
