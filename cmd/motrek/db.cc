/*
 * Turns one decoded old row into one INSERT on the run's target connection. The rules are walked
 * in order, building columns and values in step, so the n-th mark binds the n-th column.
 */
#include "cmd/motrek/db.h"

#include "cmd/motrek/run.h"
#include "pkg/sys/error.h"
#include "pkg/sys/latin.h"

namespace motrek {

int64_t Insert(std::string_view table, const std::string& dest, const std::vector<Rule>& rules,
               const NameMap& names, const std::vector<std::string>& row) {
  std::vector<std::string> columns;
  db::Params values;
  for (const Rule& rule : rules) {
    if (isFlag(rule, RuleReadOnly)) continue;
    Rule copy = rule;
    // A rule without Dest writes to columns named as its sources.
    if (copy.Dest.empty()) copy.Dest = copy.Src;
    std::vector<std::string> dests = SplitNames(copy.Dest);
    std::vector<std::string> srcs = SplitNames(copy.Src);
    if (dests.size() != srcs.size()) sys::Fail("Разное количество %s и %s", dests, srcs);
    for (size_t k = 0; k < dests.size(); ++k) {
      columns.push_back(dests[k]);
      size_t pos = Position(names, srcs[k]);
      // A source name whose position lies beyond the row yields an empty text.
      std::string value = pos < row.size() ? row[pos] : std::string();
      // Comes before Fn, so the conversion receives the Latin text as its value, while row still
      // holds the unconverted one.
      if (isFlag(copy, RuleLatin)) value = sys::ToLatin(value);
      if (copy.Fn != nullptr) {
        RuleParams params{copy, table, std::move(value), row, names};
        value = copy.Fn(params);
        if (value == kSkip) return 0;
      }
      values.emplace_back(std::move(value));
    }
  }

  std::string marks;
  for (size_t i = 0; i < values.size(); ++i) marks += i == 0 ? "?" : ",?";
  db::Conn& conn = Run().target->conn();
  conn.Exec("INSERT INTO " + dest + " (" + JoinNames(columns) + ") VALUES (" + marks + ")", values);
  return conn.LastInsertId();
}

}  // namespace motrek
