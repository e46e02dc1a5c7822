#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sample {

// One table that the target application makes for itself and that the fleet description
// does not hold.
struct AppTable {
  std::string_view name;
  std::string_view create;   // the CREATE TABLE statement
  std::string_view indexes;  // further statements, ";"-separated; may be empty
};

// The stand-ins for the target application's own tables, in creation order.
const std::vector<AppTable>& AppTables();

struct TargetSummary {
  std::string db_path;
  std::string storage_dir;
  int app_tables = 0;
  int fleet_tables = 0;
  long long version = 0;
};

// Makes a stand-in of an installed application directory at `dir`: "user/app.db" holding
// the application's own tables, every fleet table of the built-in description with its
// indexes and initial rows, and the "version" setting; and the empty storage directory
// "user/storage", with the missing directories above them. Refuses a directory whose
// "user/app.db" already exists. Throws sys::Failure naming the file or directory; a database
// file that this call began is removed again on failure.
TargetSummary MakeTarget(const std::string& dir);

}  // namespace sample
