#include "cmd/motrek/db.h"

#include "cmd/motrek/check.h"
#include "cmd/motrek/report.h"
#include "cmd/motrek/run.h"
#include "pkg/sys/error.h"
#include "pkg/sys/latin.h"

namespace motrek {

RowWriter::RowWriter(std::string_view table, std::string dest, const std::vector<Rule>& rules,
                     const NameMap& names)
    : table_(table), names_(names) {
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
  std::string marks;
  for (size_t i = 0; i < columns.size(); ++i) marks += i == 0 ? "?" : ",?";
  sql_ = "INSERT INTO " + dest + " (" + JoinNames(columns) + ") VALUES (" + marks + ")";
  if (Run().check) DryInsert(sql_, {});  // a table without rows still shows its columns
}

int64_t RowWriter::Insert(const std::vector<std::string>& row) {
  values_.clear();
  for (const Step& step : steps_) {
    if (step.dests.size() != step.srcs.size()) {
      sys::Fail("Разное количество %s и %s", step.dests, step.srcs);
    }
    for (size_t pos : step.positions) {
      std::string value = pos < row.size() ? row[pos] : std::string();
      if (isFlag(step.rule, RuleLatin)) value = sys::ToLatin(value);
      if (step.rule.Fn != nullptr) {
        RuleParams params{step.rule, table_, std::move(value), row, names_};
        report::AtValue at(params);
        value = step.rule.Fn(params);
        if (value == kSkip) {
          report::RowSkipped(step.rule, params.Value);
          return 0;
        }
      }
      values_.emplace_back(std::move(value));
    }
  }
  if (Run().check) return DryInsert(sql_, values_);
  db::Conn& conn = Run().target->conn();
  if (!insert_) insert_.emplace(conn.Prepare(sql_));
  insert_->Exec(values_);
  return conn.LastInsertId();
}

int64_t Insert(std::string_view table, const std::string& dest, const std::vector<Rule>& rules,
               const NameMap& names, const std::vector<std::string>& row) {
  return RowWriter(table, dest, rules, names).Insert(row);
}

}  // namespace motrek
