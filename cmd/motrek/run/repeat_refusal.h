#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cmd/motrek/history/history.h"
#include "cmd/motrek/observe/options.h"
#include "cmd/motrek/run/places.h"

namespace motrek {

// Why a full import of an old database the target already holds is refused, and how to go
// on: with -b from the backup, or deliberately by removing the record; and, when the earlier
// import left its photos and documents out (-ni, or it stopped in them), the -i that moves
// them. `first_backup`: the run would make its first backup of the target as it is now.
std::string RepeatRefusal(const ImportEntry& earlier, const std::string& target_db,
                          const std::string& history_path, bool has_backup, bool first_backup,
                          const Commands& commands);

// The refusal of a full import of the old database `old_db`, whose SHA-256 is `sha256`, into
// the target whose "app.db" lies in `target_dir`, or "" when the target does not hold it.
// With `b` (-b) and a backup there, the record and the target compared are the ones saved
// with the backup, which the restore brings back. The record says where to look; the target
// confirms it, and decides alone where the record is missing, a link or cannot be read; a
// target that cannot be read (held by another program: wait for it first) confirms nothing,
// and the record's word then stands.
// `before_reading` is called with the path of "app.db" just before it is read, when it is.
std::string RepeatBlocker(const std::string& target_dir, bool b, const std::string& old_db,
                          const std::string& sha256, const Commands& commands,
                          const std::function<void(const std::string&)>& before_reading = {});

// The warning line about the imports of other old databases the target already holds.
std::vector<std::string> OtherImports(const ImportHistory& history, const std::string& sha256);

}  // namespace motrek
