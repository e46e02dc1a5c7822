#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace motrek {

// What the target holds, measured from outside the run's own connections, so that the end
// of a run can say what it changed whatever the stages said: whether "app.db" is byte for
// byte as before (its length, its time of change and its header, and those of its
// write-ahead log), and the rows of each of its tables.
struct TargetMeasure {
  bool taken = false;                   // false: the target could not be read; nothing is known
  std::string file;                     // what stands for the file's bytes
  std::map<std::string, int64_t> rows;  // by table
};

// Measures the target "app.db" at `path`. Never throws: a target that cannot be read (gone,
// held by another program, damaged) gives a measure not taken.
TargetMeasure MeasureTarget(const std::string& path);

// Whether the file is as it was.
bool SameFile(const TargetMeasure& before, const TargetMeasure& after);

// The rows each table gained (or lost) from `before` to `after`, the tables that did not
// change left out, in the order of their names; a table that is new counts all its rows.
std::vector<std::pair<std::string, int64_t>> RowsChanged(const TargetMeasure& before,
                                                         const TargetMeasure& after);

}  // namespace motrek
