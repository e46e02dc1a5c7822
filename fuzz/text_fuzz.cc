// The conversions of the mapping rules on one old column value, as the table copy applies
// them: the stored bytes are decoded from Windows-1251 (a date column's text first put in
// RFC 3339 form), optionally passed through the Latin look-alikes, then converted. The first
// eight bytes also serve as a real, for the way reals become text and amounts.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmd/motrek/fleet/fleet_base.h"
#include "cmd/motrek/mapping/conversions.h"
#include "cmd/motrek/mapping/rules.h"
#include "cmd/motrek/run/run.h"
#include "fuzz/fuzz.h"
#include "pkg/db/base.h"
#include "pkg/db/text.h"
#include "pkg/sys/cp1251.h"
#include "pkg/sys/date.h"
#include "pkg/sys/latin.h"
#include "pkg/sys/lower.h"

namespace {

bool isDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The run the conversions convert for: the combos need the fleet description; the warnings
// are of no use here.
motrek::RunState& run() {
  static motrek::RunState* state = [] {
    auto* made = new motrek::RunState;
    made->log.Mute();
    made->base = db::LoadBase(motrek::kFleetBase);
    return made;
  }();
  return *state;
}

std::string apply(motrek::Conversion fn, const motrek::Rule& rule, const std::string& value,
                  const std::vector<std::string>& row = {}, const motrek::NameMap& names = {}) {
  motrek::RuleParams p{rule, "cars", value, row, names, run()};
  return fn(p);
}

void checkDate(const std::string& value) {
  std::string out = apply(motrek::Date, {}, value);
  if (out == value) return;
  fuzz::Check(out.size() == 8 && isDigits(out), "Date gives eight digits");
  fuzz::Check(sys::IsCalendarDate(std::string_view(value).substr(0, 10)), "Date of a real day");
  fuzz::Check(out == value.substr(0, 4) + value.substr(5, 2) + value.substr(8, 2),
              "Date keeps year, month and day");
}

// A plain decimal ("-12,5", "7") gives its hundredths exactly, digit for digit.
void checkMoney(const std::string& value) {
  std::string out = apply(motrek::Money, {}, value);
  std::string_view v = value;
  std::string sign;
  if (!v.empty() && v[0] == '-') {
    sign = "-";
    v.remove_prefix(1);
  }
  size_t point = v.find_first_of(".,");
  std::string_view whole = v.substr(0, point);
  std::string_view fraction = point == std::string_view::npos ? "" : v.substr(point + 1);
  if (!isDigits(whole) || (point != std::string_view::npos && !isDigits(fraction))) return;
  std::string cents = std::string(fraction.substr(0, 2));
  cents.resize(2, '0');
  fuzz::Check(out == sign + std::string(whole) + cents, "Money of a plain decimal");
}

// A real's text reads back to the same real, and its amount is its hundredths.
void checkReal(double v) {
  std::string text = db::RealText(v);
  if (std::isnan(v)) {
    fuzz::Check(text == "NaN", "RealText of NaN");
    return;
  }
  fuzz::Check(std::strtod(text.c_str(), nullptr) == v, "RealText reads back");
  if (std::isinf(v)) return;
  std::string money = apply(motrek::Money, {}, sys::DecodeWindows1251ToUTF8(text));
  std::string_view digits = money;
  if (!digits.empty() && digits[0] == '-') digits.remove_prefix(1);
  fuzz::Check(isDigits(digits), "Money of a real is an integer");
  if (std::fabs(v) < 1e15) {
    double cents = std::strtod(money.c_str(), nullptr);
    fuzz::Check(std::fabs(cents - v * 100) < 1 + std::fabs(v) * 1e-12, "Money of a real");
  }
}

void checkCodes(const std::string& value) {
  fuzz::Check(isDigits(apply(motrek::Class, {}, value)), "Class is a number");
  fuzz::Check(isDigits(apply(motrek::DstClass, {}, value)), "DstClass is a number");
  std::string kind = apply(motrek::TypeJournal, {}, value);
  fuzz::Check(kind.empty() || isDigits(kind), "TypeJournal is an id or nothing");
  std::string flag = apply(motrek::Flags, {.Value = "1"}, value);
  fuzz::Check(flag == "0" || flag == "1", "Flags is 0 or 1");
  flag = apply(motrek::Flags, {.Value = value}, "-1");
  fuzz::Check(flag == "0" || flag == "1", "Flags is 0 or 1");
}

void checkCombos(const std::string& value) {
  std::string latin = sys::ToLatin(value);
  for (const char* combo : {"category", "class", "ecoclass"}) {
    std::string id = apply(motrek::StrToCombo, {.Dest = combo, .Link = combo}, latin);
    fuzz::Check(latin.empty() ? id.empty() : isDigits(id), "StrToCombo gives an id");
  }
  (void)sys::ToLower(value);
}

// The value is also a list of column names for Union, whose row holds those names.
void checkUnion(const std::string& value) {
  std::vector<std::string> row = {"7"};
  motrek::NameMap names = {{"id", 0}};
  for (std::string& name : motrek::SplitNames(value)) {
    names[name] = row.size();
    row.push_back(std::move(name));
  }
  std::string out = apply(motrek::Union, {.Value = value}, value, row, names);
  fuzz::Check(out.size() >= row.size() - 2, "Union keeps a blank per part");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw = fuzz::Text(data, size);
  std::string value = sys::DecodeWindows1251ToUTF8(raw);
  std::string date = sys::DecodeWindows1251ToUTF8(db::DateColumnText(raw));
  checkDate(value);
  checkDate(date);
  checkMoney(value);
  checkCodes(value);
  checkCombos(value);
  checkUnion(value);
  if (size >= sizeof(double)) {
    double v;
    std::memcpy(&v, data, sizeof v);
    checkReal(v);
  }
  return 0;
}
