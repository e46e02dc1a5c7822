#pragma once

#include <memory>
#include <string>

#include "pkg/db/base.h"
#include "pkg/db/db.h"
#include "pkg/db/sqlite.h"

namespace motrek {

// The settings and handles of the one run this process makes. The start-up steps of the
// run sequence fill it; the import stages read it. Tests fill the parts they need.
struct RunState {
  std::string old_db_path;     // absolute path of the old database
  std::string old_dir;         // its directory: "motrek.log" and "codes.json" live here
  std::string target_dir;      // the "user" or "users" directory that holds "app.db"
  std::string target_db_path;  // "app.db" in target_dir
  std::string codes_path;      // "codes.json" in old_dir
  bool photos_off = false;     // -ni
  bool check = false;          // -check: the stages write nothing

  std::unique_ptr<db::Base> base;
  std::unique_ptr<db::Conn> source;  // the old database, read only
  std::unique_ptr<db::DB> target;
};

RunState& Run();

}  // namespace motrek
