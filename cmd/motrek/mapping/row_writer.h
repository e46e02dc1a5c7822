#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/motrek/mapping/rules.h"
#include "cmd/motrek/run/run.h"
#include "cmd/motrek/run/target.h"
#include "pkg/db/sqlite.h"

namespace motrek {

// Writes target rows of one copy through the run's target writer: the rules are split into
// column pairs and the INSERT text is built once, not once per row. The run, rules and names
// must outlive the writer.
class RowWriter {
 public:
  // `table` is the old table, handed to the conversions; `dest` the target table.
  RowWriter(RunState& run, std::string_view table, std::string dest, const std::vector<Rule>& rules,
            const NameMap& names);

  // Writes one target row from the decoded old row and returns its new identifier, or 0
  // when a conversion dropped the row ("SKIP"; nothing is written and the later rules are
  // not evaluated). The values are bound as text. While a conversion runs, the run's
  // observers know its column and value, and a dropped row is told them with its reason.
  // Throws
  // sys::Failure with "Разное количество %s и %s" when it reaches a rule whose Src and Dest
  // differ in length (the conversions of the rules before it have run), or with the
  // database's text.
  int64_t Insert(const std::vector<std::string>& row);

 private:
  // One rule that writes: the rule with an empty Dest filled from Src, and for each of its
  // target columns the row position of the old column it takes.
  struct Step {
    Rule rule{};
    std::vector<size_t> positions{};
    std::vector<std::string> dests{}, srcs{};  // kept for the mismatch message
  };

  RunState& run_;
  std::string_view table_;
  std::vector<Step> steps_;
  const NameMap& names_;
  std::unique_ptr<Inserter> insert_;
  db::Params values_;  // reused from row to row
};

// One row through a writer of its own; for callers that write a single row.
int64_t Insert(RunState& run, std::string_view table, const std::string& dest,
               const std::vector<Rule>& rules, const NameMap& names,
               const std::vector<std::string>& row);

}  // namespace motrek
