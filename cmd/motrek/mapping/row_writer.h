#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/motrek/rules.h"
#include "pkg/db/sqlite.h"

namespace motrek {

// Writes target rows of one copy: the rules are split into column pairs and the INSERT text
// is built once, not once per row. The rules and names must outlive the writer.
class RowWriter {
 public:
  // `table` is the old table, handed to the conversions; `dest` the target table.
  RowWriter(std::string_view table, std::string dest, const std::vector<Rule>& rules,
            const NameMap& names);

  // Writes one target row from the decoded old row and returns its new identifier, or 0
  // when a conversion dropped the row ("SKIP"; nothing is written and the later rules are
  // not evaluated). The values are bound as text; the statement belongs to the open
  // StageBatch, or commits on its own without one. Throws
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

  std::string_view table_;
  std::vector<Step> steps_;
  const NameMap& names_;
  std::string sql_;
  // Prepared at the first row written, so a copy that writes nothing prepares nothing.
  std::optional<db::Stmt> insert_;
  db::Params values_;  // reused from row to row
};

// One row through a writer of its own; for callers that write a single row.
int64_t Insert(std::string_view table, const std::string& dest, const std::vector<Rule>& rules,
               const NameMap& names, const std::vector<std::string>& row);

}  // namespace motrek
