#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/motrek/ids/idmap.h"
#include "cmd/motrek/mapping/rules.h"
#include "cmd/motrek/run/run.h"
#include "cmd/motrek/run/target.h"
#include "pkg/db/sqlite.h"

namespace motrek {

// How a target column keeps a text bound to it, by its declared type's affinity: the late
// link rewrite looks a link up by the stored value, so a link resolved as the row is written
// must be looked up by what the column will hold.
enum class LinkColumn {
  kInteger,  // INTEGER or NUMERIC affinity: a number's text becomes the number
  kText,     // TEXT affinity: the text as given
  kAsGiven,  // no affinity (BLOB or none declared): the text as given
  kLate,     // any other (REAL, a date column): left to the late rewrite
};

// One rewrite of a link column applied as a row is written: the correspondence it looks the
// old identifier up in, and the count of rows it changed.
struct LinkStep {
  const IdMap* ids = nullptr;
  int64_t* changed = nullptr;
};

// A link column that the row writer resolves itself, through its rewrites in their order (a
// value one rewrite changed is looked up again by the next, as the late rewrite does), so
// that the row ends exactly as the rewrite after the copy would leave it. A value whose
// stored form the writer cannot tell for sure (" 12", "012", "1e3" in a number column) is
// written as read and its row listed in `late`, for the rewrite after the copy.
struct WriteLink {
  std::string column;  // target column
  LinkColumn kind = LinkColumn::kLate;
  std::vector<LinkStep> steps{};
  std::vector<int64_t>* late = nullptr;  // new identifiers of the rows left to the late rewrite
};

// Writes target rows of one copy through the run's target writer: the rules are split into
// column pairs and the INSERT text is built once, not once per row. The run, rules and names
// must outlive the writer.
class RowWriter {
 public:
  // `table` is the old table, handed to the conversions; `dest` the target table.
  // `links` are the link columns resolved as each row is written.
  RowWriter(RunState& run, std::string_view table, std::string dest, const std::vector<Rule>& rules,
            const NameMap& names, const std::vector<WriteLink>& links = {});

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

  // A link column's place among the values written.
  struct Link {
    const WriteLink* link;
    size_t value;
  };
  // Resolves the link of `link` in values_; false when the row is left to the late rewrite.
  bool resolve(const Link& link);

  RunState& run_;
  std::string_view table_;
  std::vector<Link> links_;
  std::vector<const WriteLink*> late_;  // the links the current row leaves late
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
