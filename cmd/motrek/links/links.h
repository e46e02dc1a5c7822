#pragma once

#include <cstdint>
#include <string>

#include "cmd/motrek/ids/ids.h"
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

// The twelve rewrites of the links that the table copies wrote with old identifiers, each
// told to the run's observers with the rows it changed.
void ReplaceLinks(RunState& run);

}  // namespace motrek
