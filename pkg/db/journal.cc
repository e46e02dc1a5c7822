/*
 * Asks SQLite whether a database can be read, using a short-lived connection for each probe, and
 * picks out the one answer that calls for a rollback.
 */
#include "pkg/db/journal.h"

#include <sqlite3.h>

#include <memory>

namespace db {
namespace {

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using SqlitePtr = std::unique_ptr<sqlite3, SqliteCloser>;

}  // namespace

int ProbeOpen(const std::string& path, bool writable, std::string* text) {
  sqlite3* raw = nullptr;
  int flags = writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // A failed open usually still returns a handle, so it is owned before rc is checked and closes
  // on either return.
  SqlitePtr db(raw);
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(raw, 5000);
    rc = sqlite3_exec(raw, "PRAGMA schema_version", nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) {
    *text = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return raw ? sqlite3_extended_errcode(raw) : rc;
  }
  return SQLITE_OK;
}

bool NeedsRollback(const std::string& path) {
  std::string text;
  return ProbeOpen(path, false, &text) == SQLITE_READONLY_ROLLBACK;
}

}  // namespace db
