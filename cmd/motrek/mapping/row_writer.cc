#include "cmd/motrek/mapping/row_writer.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "cmd/motrek/mapping/conversions.h"
#include "pkg/sys/error.h"
#include "pkg/sys/latin.h"

namespace motrek {
namespace {

// The value of a text that SQLite keeps as the integer it spells under a number affinity
// and writes back the same way: an optional minus and digits without a leading zero, within
// 64 bits.
std::optional<int64_t> canonicalInteger(std::string_view text) {
  std::string_view digits = text.substr(!text.empty() && text[0] == '-' ? 1 : 0);
  if (digits.empty() || (digits[0] == '0' && (digits.size() > 1 || digits != text))) {
    return std::nullopt;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Whether a number affinity surely keeps `text` as a text: a character no number is written
// with ("12abc", "x"), or nothing at all.
bool staysText(std::string_view text) {
  if (text.empty()) return true;
  for (char c : text) {
    bool numeric = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' ||
                   c == 'E' || c == ' ' || (c >= '\t' && c <= '\r');
    if (!numeric) return true;
  }
  return false;
}

}  // namespace

bool RowWriter::resolve(const Link& l) {
  const WriteLink& link = *l.link;
  auto& value = std::get<std::string>(values_[l.value]);
  std::optional<int64_t> number;
  switch (link.kind) {
    case LinkColumn::kInteger:
      number = canonicalInteger(value);
      if (!number && !staysText(value)) return false;
      break;
    case LinkColumn::kText:
    case LinkColumn::kAsGiven:
      break;
    case LinkColumn::kLate:
      return false;
  }
  std::optional<int64_t> now;
  for (const LinkStep& step : link.steps) {
    std::optional<int64_t> to = now      ? step.ids->Find(*now)
                                : number ? step.ids->Find(*number)
                                         : step.ids->Find(value);
    if (!to) continue;
    now = to;
    ++*step.changed;
  }
  // Bound as the number the late rewrite sets, which the column's affinity then stores alike.
  if (now) values_[l.value] = *now;
  return true;
}

RowWriter::RowWriter(RunState& run, std::string_view table, std::string dest,
                     const std::vector<Rule>& rules, const NameMap& names,
                     const std::vector<WriteLink>& links)
    : run_(run), table_(table), names_(names) {
  std::vector<std::string> columns;
  for (const Rule& rule : rules) {
    if (isFlag(rule, RuleReadOnly)) continue;
    Step step{.rule = rule};
    if (step.rule.Dest.empty()) step.rule.Dest = step.rule.Src;
    step.dests = SplitNames(step.rule.Dest);
    step.srcs = SplitNames(step.rule.Src);
    for (const std::string& src : step.srcs) step.positions.push_back(Position(names, src));
    columns.insert(columns.end(), step.dests.begin(), step.dests.end());
    steps_.push_back(std::move(step));
  }
  for (const WriteLink& link : links) {
    auto at = std::find(columns.begin(), columns.end(), link.column);
    if (at == columns.end()) sys::Fail("нет столбца ссылки %s в %s", link.column, dest);
    links_.push_back(Link{.link = &link, .value = static_cast<size_t>(at - columns.begin())});
  }
  insert_ = run.writer->Prepare(dest, columns);
}

int64_t RowWriter::Insert(const std::vector<std::string>& row) {
  // Each value goes into the text its place held for the row before, so that a long text
  // reuses its buffer rather than taking a new one on every row.
  size_t at = 0;
  auto slot = [this, &at]() -> std::string& {
    if (at == values_.size()) values_.emplace_back(std::string());
    auto* text = std::get_if<std::string>(&values_[at]);
    if (text == nullptr) text = &values_[at].emplace<std::string>();
    ++at;
    return *text;
  };
  static const std::string kNone;
  for (const Step& step : steps_) {
    if (step.dests.size() != step.srcs.size()) {
      sys::Fail("Разное количество %s и %s", step.dests, step.srcs);
    }
    bool latin = isFlag(step.rule, RuleLatin);
    for (size_t pos : step.positions) {
      const std::string& read = pos < row.size() ? row[pos] : kNone;
      if (!latin && step.rule.Fn == nullptr) {
        slot().assign(read);
        continue;
      }
      std::string value = latin ? sys::ToLatin(read) : read;
      if (step.rule.Fn != nullptr) {
        RuleParams params{step.rule, table_, std::move(value), row, names_, run_};
        ConvertingScope scope(run_.observers, params.Rule.Src, params.Value);
        value = step.rule.Fn(params);
        if (value == kSkip) {
          run_.observers.RowSkipped({ConversionName(step.rule), step.rule.Src, params.Value});
          values_.resize(at);
          return 0;
        }
      }
      slot() = std::move(value);
    }
  }
  values_.resize(at);
  late_.clear();
  for (const Link& link : links_) {
    if (!resolve(link)) late_.push_back(link.link);
  }
  int64_t id = insert_->Insert(values_);
  for (const WriteLink* link : late_) link->late->push_back(id);
  return id;
}

int64_t Insert(RunState& run, std::string_view table, const std::string& dest,
               const std::vector<Rule>& rules, const NameMap& names,
               const std::vector<std::string>& row) {
  return RowWriter(run, table, dest, rules, names).Insert(row);
}

}  // namespace motrek
