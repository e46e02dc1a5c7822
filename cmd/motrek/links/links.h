#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cmd/motrek/ids/ids.h"
#include "cmd/motrek/mapping/row_writer.h"
#include "cmd/motrek/mapping/rules.h"
#include "cmd/motrek/run/run.h"

namespace motrek {

// One row as IdReplace reads it: its identifier and the text of its link column.
struct IdVal {
  int64_t ID = 0;
  std::string Val;
};

// Which rows IdReplace rewrites. With neither Range nor Since every row of the table.
struct IdReplaceOpts {
  bool TwoWay = false;  // also point the linked row back at this one
  std::string Range{};  // old table: the rows from its StartID to its EndID
  std::string Since{};  // target table: the rows from its FirstNewID upward
};

// Rewrites the link column `field` of the target table `table` from old identifiers to new
// ones by the correspondence `ids`; values without correspondence stay. A Since table that
// received no row in this run is left untouched. Each statement belongs to the open
// StageBatch of `run`, or commits on its own without one; throws
// sys::Failure with the database's text, or "неизвестный ids %s" for an unknown Range.
void IdReplace(RunState& run, const Ids& ids, const std::string& table, const std::string& field,
               const IdReplaceOpts& opts = {});

// Which of the twelve link rewrites the table copies apply as they write each row: those
// whose links point into an old table that is copied before every copy into the rewritten
// table (the journal's vehicles and companies, the assignments' staff and vehicles, the staff
// positions, the staff's companies). The others (the vehicles' owner and person in charge,
// the two-way trailer link) point forward and stay rewrites after the copies. Made before
// the first copy, against the run's target; it must outlive ReplaceLinks.
class LinkPlan {
 public:
  LinkPlan(RunState& run, const std::vector<TableRules>& copies);
  LinkPlan(const LinkPlan&) = delete;
  LinkPlan& operator=(const LinkPlan&) = delete;

  // The link columns the copy of the old table `src` into `dest` resolves as it writes.
  const std::vector<WriteLink>& ForCopy(const std::string& src, const std::string& dest) const;

 private:
  friend void ReplaceLinks(RunState& run, const LinkPlan* plan);
  using Key = std::pair<std::string, std::string>;
  std::vector<bool> at_write_;    // for each rewrite
  std::vector<int64_t> changed_;  // for each rewrite applied at the write, the rows it changed
  std::map<Key, std::vector<WriteLink>> links_;  // by old table and target table
  std::map<Key, std::vector<int64_t>> late_;     // by table and column: rows left to the rewrite
};

// The twelve rewrites of the links that the table copies wrote with old identifiers, each
// told to the run's observers with the rows it changed. With a `plan` the rewrites it
// applied at the write count the rows they changed there and rewrite only the rows the copies
// left to them.
void ReplaceLinks(RunState& run, const LinkPlan* plan = nullptr);

}  // namespace motrek
