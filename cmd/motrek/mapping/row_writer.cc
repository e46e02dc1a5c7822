/*
 * Applies mapping rules to old rows in two steps. The constructor resolves the rules once into
 * steps and prepares the INSERT; Insert then runs the steps for each row, gathers the values and
 * binds them. Both follow the order of the rules, which keeps values and columns aligned.
 */
#include "cmd/motrek/mapping/row_writer.h"

#include "cmd/motrek/mapping/funcrules.h"
#include "pkg/sys/error.h"
#include "pkg/sys/latin.h"

namespace motrek {
RowWriter::RowWriter(RunState& run, std::string_view table, std::string dest,
                     const std::vector<Rule>& rules, const NameMap& names)
    : run_(run), table_(table), names_(names) {
  std::vector<std::string> columns;
  for (const Rule& rule : rules) {
    if (isFlag(rule, RuleReadOnly)) continue;
    Step step{.rule = rule};
    if (step.rule.Dest.empty()) step.rule.Dest = step.rule.Src;
    step.dests = SplitNames(step.rule.Dest);
    step.srcs = SplitNames(step.rule.Src);
    // A constant has one empty source name, which Position maps to 0. Its conversion is thus
    // called once, with the old identifier as its value, and returns the constant instead.
    for (const std::string& src : step.srcs) step.positions.push_back(Position(names, src));
    columns.insert(columns.end(), step.dests.begin(), step.dests.end());
    steps_.push_back(std::move(step));
  }
  insert_ = run.writer->Prepare(dest, columns);
}

int64_t RowWriter::Insert(const std::vector<std::string>& row) {
  // Also discards the values left by a row that was dropped halfway.
  values_.clear();
  for (const Step& step : steps_) {
    // Equal lengths ensure one value for each prepared column.
    if (step.dests.size() != step.srcs.size()) {
      sys::Fail("Разное количество %s и %s", step.dests, step.srcs);
    }
    for (size_t pos : step.positions) {
      std::string value = pos < row.size() ? row[pos] : std::string();
      if (isFlag(step.rule, RuleLatin)) value = sys::ToLatin(value);
      if (step.rule.Fn != nullptr) {
        RuleParams params{step.rule, table_, std::move(value), row, names_, run_};
        ConvertingScope at(run_.observers, params.Rule.Src, params.Value);
        value = step.rule.Fn(params);
        if (value == kSkip) {
          run_.observers.RowSkipped({ConversionName(step.rule), step.rule.Src, params.Value});
          return 0;
        }
      }
      values_.emplace_back(std::move(value));
    }
  }
  return insert_->Insert(values_);
}

int64_t Insert(RunState& run, std::string_view table, const std::string& dest,
               const std::vector<Rule>& rules, const NameMap& names,
               const std::vector<std::string>& row) {
  return RowWriter(run, table, dest, rules, names).Insert(row);
}

}  // namespace motrek
