#pragma once

#include <string>
#include <vector>

#include "cmd/motrek/mapping/row_writer.h"
#include "cmd/motrek/mapping/rules.h"
#include "cmd/motrek/run/run.h"
#include "pkg/db/sqlite.h"

namespace motrek {

// Copies the old table `src` into the target table `dest` under `rules`: reads the rows in
// identifier order from the source handle, one at a time, decodes them from Windows-1251 and
// writes each through a RowWriter. The first copy of an old table records the new
// identifiers in run.ids.IdsByTable; the first row added to `dest` in the run is kept in
// run.ids.FirstNewID. Logs the table and the count of rows written. Throws sys::Failure with
// the failing step's text; the rows written before stay. `links` are the link columns
// resolved as each row is written (RowWriter).
void ImportTable(RunState& run, const std::string& src, const std::string& dest,
                 const std::vector<Rule>& rules, const std::vector<WriteLink>& links = {});

// Fills `row` with the columns of the current row as db::ColumnText gives them, decoded from
// Windows-1251; the texts of `row` keep their buffers from row to row. `row` has one entry
// per column.
void ReadRow(const db::Rows& rows, std::vector<std::string>& row);

// ReadRow for every row of one query: which columns are declared dates is asked once, not for
// every row, and an integer is written out directly (its digits need no decoding).
class RowReader {
 public:
  explicit RowReader(const db::Rows& rows);
  void Read(const db::Rows& rows, std::vector<std::string>& row) const;

 private:
  std::vector<bool> dates_;  // for each column, whether it is declared a date
};

}  // namespace motrek
