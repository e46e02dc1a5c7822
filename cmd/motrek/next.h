#pragma once

#include <string>
#include <vector>

#include "cmd/motrek/history/history.h"
#include "cmd/motrek/observe/options.h"

namespace motrek {

// The command line that runs the tool again on the same databases, `extra` switches added:
// the old database and the program directory absolute, each argument quoted for a shell
// when it needs to be.
std::string RepeatCommand(const std::string& program, const std::string& old_db,
                          const std::string& program_dir, const std::vector<std::string>& extra);

// Why a full import of an old database the target already holds is refused, and how to go
// on: with -b from the backup, or deliberately by removing the record. `first_backup`: the
// run would make its first backup of the target as it is now.
std::string RepeatRefusal(const ImportEntry& earlier, const std::string& target_db,
                          const std::string& history_path, bool has_backup, bool first_backup,
                          const std::string& restart);

// The warning line about the imports of other old databases the target already holds.
std::vector<std::string> OtherImports(const ImportHistory& history, const std::string& sha256);

}  // namespace motrek
