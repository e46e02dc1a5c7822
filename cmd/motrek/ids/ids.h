#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "cmd/motrek/ids/idmap.h"

namespace motrek {

// The old tables whose identifiers the run keeps.
inline constexpr const char* kOldTables[] = {
    "cars", "rbm", "customer", "drivers", "cardrivers", "cardriversrbm", "journal", "journalrbm"};

// The correspondence of old and new identifiers of one old table.
struct Ids {
  IdMap Ids;            // old identifier, as read, to the new one
  int64_t StartID = 0;  // first new identifier of the first copy of the table; 0 before
  int64_t EndID = 0;    // last new identifier of that copy; 0 before
};

// The identifiers of one run.
struct Identifiers {
  // Every old table of kOldTables, each empty.
  Identifiers();

  // Old table name to its correspondence. Filled by the first copy of each old table, or
  // from "codes.json" when only attachments move.
  std::map<std::string, Ids> IdsByTable;

  // Target table name to the first identifier added to it during the run.
  std::map<std::string, int64_t> FirstNewID;

  // The correspondence of the old table `table`; an empty one for a table the run does not
  // keep.
  const Ids& Of(const std::string& table) const;

  // The new identifier of `old_id` of the old table `table`; 0 when there is none.
  int64_t NewID(const std::string& table, const std::string& old_id) const;
};

}  // namespace motrek
