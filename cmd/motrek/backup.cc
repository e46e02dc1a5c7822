#include "cmd/motrek/backup.h"

#include <unistd.h>

#include <cerrno>

#include "pkg/db/sqlite.h"
#include "pkg/file/path.h"
#include "pkg/sys/error.h"

namespace motrek {

void SettleDatabase(const std::string& path) {
  bool journal = file::Exists(path + "-journal"), wal = file::Exists(path + "-wal");
  if (!journal && !wal) return;
  try {
    // Reading the schema is what makes SQLite roll back a hot journal.
    db::Conn conn = db::Conn::Open(path, db::Conn::Mode::kReadWrite);
    if (wal) {
      // The first column says whether a reader kept the log from being folded completely.
      if (conn.QueryValue("PRAGMA wal_checkpoint(TRUNCATE)") != "0") {
        sys::Fail("другое соединение не даёт перенести журнал в файл базы");
      }
    }
    // Closing the last connection removes the emptied log and its index as well.
    conn.Close();
  } catch (const sys::Failure& e) {
    sys::Fail("не удалось привести базу данных %s к сохранённому состоянию: %v", path, e.what());
  }
}

void RemoveSideFiles(const std::string& path) {
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    std::string side = path + suffix;
    if (::unlink(side.c_str()) != 0 && errno != ENOENT) sys::FailErrno("remove", side, errno);
  }
}

}  // namespace motrek
