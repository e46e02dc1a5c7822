/*
 * Turns one old column value into the text stored in the target column. A conversion takes a
 * RuleParams and returns a string; most work on the text alone, while the combo and reference
 * lookups go through the run's base, item cache and target writer. Unconvertible input usually
 * yields a fallback such as "0", "" or the value unchanged, and Date and StrToCombo also report it
 * to the run's observers by way of Seen. Failures that must stop the import go through the run's
 * log, which throws, so nothing after such a call executes.
 */
#include "cmd/motrek/mapping/conversions.h"

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

#include "cmd/motrek/run/run.h"
#include "pkg/sys/date.h"
#include "pkg/sys/error.h"
#include "pkg/sys/lower.h"

namespace motrek {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// A signed decimal integer: an optional "+" or "-", then digits only, within 64 bits.
std::optional<int64_t> parseInt(std::string_view s) {
  // std::from_chars accepts a leading "-" but no "+", so the plus is taken off by hand. A minus
  // right behind it must then be refused here, or "+-1" would read as -1.
  bool plus = !s.empty() && s[0] == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || (plus && s[0] == '-')) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Stopping short of the end means trailing text, so "1.0" and "3x" are refused rather than read
  // as 1 and 3.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// Digits only, within 64 bits; anything else counts as 0.
uint64_t parseUintOrZero(std::string_view s) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // For an unsigned target from_chars takes no sign at all, so "-1" and "+3" land here too and
  // count as an empty bit set.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return 0;
  return n;
}

// One pair of single-bit masks; old and new sets number their bits differently, so a value cannot
// be shifted across and has to be mapped bit by bit.
struct BitMap {
  uint64_t old_bit;
  uint64_t new_bit;
};

// clang-format off
constexpr BitMap kClassBits[] = {
    {1, 1},             // A
    {2, 4},             // B
    {4, 32},            // C
    {8, 512},           // D
    {32, 2},            // A1
    {16384, 8},         // B1
    {262144, 16},       // BE
    {524288, 128},      // CE
    {1048576, 2048},    // DE
    {67108864, 64},     // C1
    {134217728, 256},   // C1E
    {268435456, 1024},  // D1
    {536870912, 4096},  // D1E
};

constexpr BitMap kDstClassBits[] = {
    {512, 16},       // B
    {1024, 32},      // C
    {2048, 64},      // D
    {4096, 128},     // E
    {8192, 256},     // F
    {4194304, 1},    // AI
    {8388608, 2},    // AII
    {16777216, 4},   // AIII
    {33554432, 8},   // AIV
};

struct JournalKind {
  std::string_view old_code;
  std::string_view new_id;
};

// Codes are compared as text, so "07" or " 7" does not match "7".
constexpr JournalKind kJournalKinds[] = {
    {"1", "5"},    // Агрегаты
    {"2", "3"},    // Аккумуляторы
    {"3", "4"},    // Шины
    {"4", "6"},    // Запчасти
    {"5", "7"},    // Расх.мат
    {"6", "11"},   // Прочее
    {"7", "1"},    // Техобслуживание
    {"8", "9"},    // Масла и смазки
    {"9", "10"},   // Комплектация
    {"10", "8"},   // Повреждения/ДТП
};
// clang-format on

template <size_t N>
std::string mapBits(std::string_view value, const BitMap (&table)[N]) {
  uint64_t old_bits = parseUintOrZero(value);
  uint64_t new_bits = 0;
  for (const BitMap& m : table) {
    // Old bits without an entry in the table are dropped. For kClassBits "3" holds bits 1 and 2,
    // which give 1 | 4 = "5", while "16" gives "0".
    if (old_bits & m.old_bit) new_bits |= m.new_bit;
  }
  return std::to_string(new_bits);
}

// Rewrites a number in exponent form ("1.5e+06", "-2.5E-3") in plain decimal notation, digit
// by digit, so that no rounding creeps in; any other text is returned as it is. Reals of the
// old database read in exponent form from a million up, and the hundredths must still come
// out right for them.
std::string plainNumber(const std::string& text) {
  size_t e = text.find_first_of("eE");
  if (e == std::string::npos) return text;
  std::string_view mantissa(text.data(), e);
  std::string_view sign;
  if (!mantissa.empty() && (mantissa[0] == '-' || mantissa[0] == '+')) {
    sign = mantissa.substr(0, 1);
    mantissa.remove_prefix(1);
  }
  size_t point = mantissa.find('.');
  std::string_view int_part = mantissa.substr(0, point);
  std::string_view frac_part =
      point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
  // At least one digit is needed before the "e"; "e5" is ordinary text and goes back untouched.
  if (int_part.empty() && frac_part.empty()) return text;
  if (!allDigits(int_part) || !allDigits(frac_part)) return text;

  // The exponent usually carries a plus, as in "+06", which parseInt allows. An empty or bare-sign
  // exponent is refused, so "1.5e+" stays as it is.
  std::optional<int64_t> exponent = parseInt(std::string_view(text).substr(e + 1));
  // Beyond any real's range the text is no amount worth expanding.
  if (!exponent || *exponent > 400 || *exponent < -400) return text;

  std::string digits = std::string(int_part) + std::string(frac_part);
  // Where the decimal point falls, counted in digits from the left. "1.5e+06" has digits "15" and
  // dot = 1 + 6 = 7.
  int64_t dot = static_cast<int64_t>(int_part.size()) + *exponent;
  std::string out(sign);
  if (dot <= 0) {
    // The point lies at or before the first digit: "1.5e-05" has dot -4 and becomes "0.000015",
    // and "2.5e-01" has dot 0 and becomes "0.25".
    out += "0." + std::string(static_cast<size_t>(-dot), '0') + digits;
  } else if (dot >= static_cast<int64_t>(digits.size())) {
    // The point lies at or past the last digit, so zeros fill the gap: "15" with dot 7 gets five
    // and becomes "1500000".
    out += digits + std::string(static_cast<size_t>(dot) - digits.size(), '0');
  } else {
    // The point falls inside the digits: "1.2345675e+06" has dot 7 and becomes "1234567.5".
    out +=
        digits.substr(0, static_cast<size_t>(dot)) + "." + digits.substr(static_cast<size_t>(dot));
  }
  return out;
}

}  // namespace

std::string Date(RuleParams& p) {
  const std::string& v = p.Value;
  if (v.size() < 10 || !sys::IsCalendarDate(std::string_view(v.data(), 10))) {
    // An empty value is passed on without a note, since there was no date to lose.
    if (!v.empty()) p.Run.observers.DateKept(Seen(p));
    return v;
  }
  return v.substr(0, 4) + v.substr(5, 2) + v.substr(8, 2);
}

std::string SetValue(RuleParams& p) { return p.Rule.Value; }

std::string StrToCombo(RuleParams& p) {
  if (p.Value.empty()) return "";
  auto& cache = p.Run.combos;
  // The key is the target column, not the combo, so rules with the same Dest share the map that
  // the first of them loaded.
  auto it = cache.find(p.Rule.Dest);
  if (it == cache.end()) {
    std::optional<std::map<std::string, int64_t>> items = p.Run.base->GetCombo(p.Rule.Link);
    // Error throws, which is what keeps the dereference of `items` below from running on an empty
    // optional.
    if (!items) p.Run.log.Error("неизвестный комбо %s", p.Rule.Link);
    it = cache.emplace(p.Rule.Dest, std::move(*items)).first;
  }
  // The lookup uses the lower-cased value, so it relies on GetCombo keying its items by lower-case
  // titles.
  auto item = it->second.find(sys::ToLower(p.Value));
  if (item == it->second.end()) {
    p.Run.observers.UnknownCombo(Seen(p));
    p.Run.log.Warning("неизвестное значение комбо %s", p.Value);
    return "0";
  }
  return std::to_string(item->second);
}

std::string StrToRef(RuleParams& p) {
  if (p.Value.empty()) return "";
  try {
    bool added = false;
    int64_t id = p.Run.writer->Ref(p.Rule.Link, p.Value, &added);
    if (added) p.Run.observers.RefAdded(p.Rule.Link, p.Value);
    return std::to_string(id);
  } catch (const sys::Failure& e) {
    // Err throws to end the run, so this path needs no return value.
    p.Run.log.Err(e);
  }
}

std::string StrToRefSkip(RuleParams& p) {
  std::string id = StrToRef(p);
  // StrToRef returns "" only for an empty value, as a found or added row always yields a number.
  if (id.empty()) return std::string(kSkip);
  return id;
}

std::string Union(RuleParams& p) {
  std::string out;
  bool first = true;
  for (const std::string& name : SplitNames(p.Rule.Value)) {
    if (!first) out += ' ';
    first = false;
    // The parts come from the whole row; p.Value is not read. Position gives 0 for a name the row
    // lacks, so the first column is used for it.
    out += p.Row[Position(p.Names, name)];
  }
  return out;
}

std::string Flags(RuleParams& p) {
  std::optional<int64_t> value = parseInt(p.Value);
  std::optional<int64_t> mask = parseInt(p.Rule.Value);
  if (!value || !mask) return "0";
  // Comparing with the whole mask demands all its bits: 5 & 3 is 1, not 3, so mask 3 gives "0" for
  // 5.
  return (*value & *mask) == *mask ? "1" : "0";
}

std::string Class(RuleParams& p) { return mapBits(p.Value, kClassBits); }

std::string DstClass(RuleParams& p) { return mapBits(p.Value, kDstClassBits); }

std::string Money(RuleParams& p) {
  std::string v = p.Value;
  // Commas become points before plainNumber runs, so that "1,5e+06" is also recognised as exponent
  // form.
  for (char& c : v) {
    if (c == ',') c = '.';
  }
  v = plainNumber(v);
  // Only the last point separates the hundredths; earlier ones are grouping. "1.234,56" is
  // "1.234.56" by now and ends as "123456".
  size_t last = v.rfind('.');
  if (last == std::string::npos) return v + "00";
  std::string cents = v.substr(last + 1, 2);
  // Pads "5" to "50" and "" to "00". Further digits were already cut, not rounded: "1500.123"
  // gives "150012".
  cents.resize(2, '0');
  v = v.substr(0, last + 1) + cents;
  std::erase(v, '.');
  return v;
}

std::string TypeJournal(RuleParams& p) {
  for (const JournalKind& kind : kJournalKinds) {
    if (p.Value == kind.old_code) return std::string(kind.new_id);
  }
  return "";
}

std::string_view ConversionName(const Rule& rule) {
  struct Named {
    Conversion fn;
    const char* name;
  };
  // Rules hold bare function pointers, so names are found by comparing addresses. A conversion
  // missing from this table shows up as "?", and a rule without a function as "".
  static const Named kNames[] = {
      {Date, "Date"},
      {SetValue, "SetValue"},
      {StrToCombo, "StrToCombo"},
      {StrToRef, "StrToRef"},
      {StrToRefSkip, "StrToRefSkip"},
      {Union, "Union"},
      {Flags, "Flags"},
      {Class, "Class"},
      {DstClass, "DstClass"},
      {Money, "Money"},
      {TypeJournal, "TypeJournal"},
  };
  for (const Named& n : kNames) {
    if (rule.Fn == n.fn) return n.name;
  }
  return rule.Fn == nullptr ? "" : "?";
}

ValueSeen Seen(const RuleParams& p) {
  // The combo field takes Rule.Link whatever the conversion, so for a reference rule it would hold
  // a table name.
  return ValueSeen{.old_table = p.Table,
                   .column = p.Rule.Src,
                   .target_column = p.Rule.Dest,
                   .conversion = ConversionName(p.Rule),
                   .combo = p.Rule.Link,
                   .value = p.Value};
}

}  // namespace motrek
