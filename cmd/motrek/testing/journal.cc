#include "cmd/motrek/testing/journal.h"

#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>

#include "pkg/sys/os.h"

namespace motrek::testing {
namespace {

// Copies the file `from` to `to` through a handle that lets SQLite's connection keep
// writing it, as copying a file another program has open must.
void copyShared(const std::string& from, const std::string& to) {
  sys::File in(from, sys::File::Mode::kRead);
  std::string bytes = in.ReadAll();
  sys::File out(to, sys::File::Mode::kCreate, 0644);
  out.WriteAll(bytes);
  out.Close();
}

}  // namespace

// The crash is taken as a snapshot: a connection to a copy of the database runs the
// transaction, and while it is open (its changed pages spilled into the copy, the originals
// synced into the copy's journal) the two files are copied back over `path` and its journal.
// That is the state on disk a writer killed at that moment leaves, on every system, with no
// process to kill.
void KillWriterMidTransaction(const std::string& path, const std::string& sql) {
  const std::string work = path + ".writer";
  std::filesystem::copy_file(sys::FsPath(path), sys::FsPath(work),
                             std::filesystem::copy_options::overwrite_existing);
  sqlite3* db = nullptr;
  std::string script = "PRAGMA cache_size=1; BEGIN; " + sql;
  bool open = sqlite3_open_v2(work.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
              sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  bool journaled = open && sys::PathExists(work + "-journal");
  if (journaled) {
    copyShared(work, path);
    copyShared(work + "-journal", path + "-journal");
  }
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  std::error_code ignored;
  std::filesystem::remove(sys::FsPath(work), ignored);
  std::filesystem::remove(sys::FsPath(work + "-journal"), ignored);
  if (!open) throw std::runtime_error("the writer failed before its transaction was open");
  if (!journaled || std::filesystem::file_size(sys::FsPath(path + "-journal")) == 0) {
    throw std::runtime_error("the killed writer left no journal");
  }
}

}  // namespace motrek::testing
