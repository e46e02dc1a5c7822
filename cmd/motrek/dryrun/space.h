#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/sys/os.h"

namespace motrek {

// What the import will add to the disks, estimated from above, for the dry run to compare
// against their free space before a run that would fail half-way on a full disk.
struct SpaceFacts {
  int64_t old_db_used = 0;    // the bytes of the old database's pages in use
  int64_t photo_data = 0;     // the bytes of the attachments the transfer reads
  int64_t attachments = 0;    // their number
  int64_t target_db = 0;      // the length of "app.db", copied by a first backup
  bool records = true;        // the records are imported (not -i)
  bool photos = true;         // the attachments are transferred (not -ni, or -i)
  bool first_backup = false;  // -b with no backup yet: "backup.db" is made
};

struct SpaceNeed {
  int64_t target = 0;   // on the target's file system: records, journal, storage, backup
  int64_t old_dir = 0;  // beside the old database: the log, "codes.json" and the report
};

// The records as twice the old database's pages (the rows with the target's indexes, and
// the rollback journal of the transaction that rewrites the most of them); the attachments
// as their bytes plus 16 KiB each (the preview and the storage row); a first backup as the
// length of "app.db"; beside the old database 4 MiB plus an eighth of its pages.
SpaceNeed EstimateSpace(const SpaceFacts& facts);

// The problem lines, none when there is room: the two needs added up when both directories
// lie on one file system, each against its own otherwise.
std::vector<std::string> SpaceProblems(const SpaceNeed& need, const std::string& target_dir,
                                       const sys::DiskSpace& target, const std::string& old_dir,
                                       const sys::DiskSpace& old);

}  // namespace motrek
