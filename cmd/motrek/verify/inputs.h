#pragma once

#include <string>

#include "cmd/motrek/run/run.h"
#include "pkg/db/sqlite.h"

namespace motrek::verify {

// What a verification reads, every database opened read only with nothing written beside
// it. `run` holds the old database (source), the target (target, with the fleet base) and
// the correspondence of "codes.json" (ids); its writer and observers belong to the
// verification.
struct Inputs {
  RunState& run;
  db::Conn* backup = nullptr;   // "backup.db" beside the target, when there is one
  std::string backup_record{};  // the content of "backup-storage.json"; "" when none
  std::string storage_dir{};    // the target's file storage
  std::string photo_db{};       // the old photo database
};

}  // namespace motrek::verify
