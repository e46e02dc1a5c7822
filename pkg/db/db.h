#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/db/base.h"
#include "pkg/db/sqlite.h"
#include "pkg/storage/storage.h"

namespace db {

// One file handed to the record writer.
struct FileUpload {
  std::string Name;  // shown to users, without directory
  int64_t Size = 0;  // length in bytes as the caller states it
  std::string Mime;
  std::string Bytes;
};

// An upload made ready to be stored, apart from the write, so that its image work can run on
// any thread ahead of the write (see PrepareUpload).
struct PreparedUpload {
  std::string Name;
  std::string Mime;
  int64_t Size = 0;     // the stored length, without the preview
  int64_t Preview = 0;  // the length of the preview at the end of Data; 0 when there is none
  std::string Data;     // the bytes the storage receives
  // Set when the image work failed; a write of this upload fails with it, at the point where
  // the write would have done the work itself.
  std::exception_ptr Failure;
};

// Does what the record writer does to an upload before storing it: a JPEG (a MIME type that
// contains "jpeg") is bounded to 2000 pixels and, unless that is 6000000 bytes or longer,
// followed by its preview of at most 100 pixels; any other file is kept as it came, with the
// size the caller stated. Never throws: a failure is kept in Failure, and when it is a
// img::OutOfMemory, Data keeps the bytes as they came, so that the work can be tried again.
// Safe on any thread.
PreparedUpload PrepareUpload(FileUpload upload);

// PrepareUpload for a run that stores nothing: the result holds no data, but its Failure is
// set exactly when PrepareUpload's would be, with the same message, at a fraction of the
// image work (a JPEG is only read at one eighth of its size).
PreparedUpload CheckUpload(FileUpload upload);

// The target database handle: the connection, the base description it was opened for (not
// owned) and the file storage beside it.
class DB {
 public:
  DB(Conn conn, const Base& base) : conn_(std::move(conn)), base_(base) {}

  Conn& conn() { return conn_; }
  const Base& base() const { return base_; }
  storage::Storage& files() { return *files_; }
  bool hasFiles() const { return files_ != nullptr; }

  // Runs "SELECT count(*) FROM sqlite_master"; true when it counts no object.
  bool IsEmptyBase();

  // Writes one record of `table` with its attachments under one savepoint: in a transaction
  // of its own, or inside the open one of a Batch, which then commits it. `id` "" or "0"
  // inserts a new record from `values`; any other id addresses that existing record.
  // `uploads` maps file and image fields to their files. Returns the record id. Throws
  // sys::Failure with the engine's, codec's or file system's text; no row of the call
  // stays after a failure, and the rows of earlier calls are left as they were. The stored
  // bytes are on disk before the call returns, so they precede any commit of its rows.
  std::string Update(std::string_view table, std::string_view id,
                     const std::map<std::string, Value>& values,
                     const std::map<std::string, std::vector<FileUpload>>& uploads);
  // The same write with uploads already prepared by PrepareUpload.
  std::string Update(std::string_view table, std::string_view id,
                     const std::map<std::string, Value>& values,
                     const std::map<std::string, std::vector<PreparedUpload>>& uploads);

 private:
  friend std::unique_ptr<DB> CreateDB(std::string_view, const std::string&, const std::string&,
                                      const Base&, BusyWait);
  Conn conn_;
  const Base& base_;
  std::unique_ptr<storage::Storage> files_;
};

// Connects to the database at `source` and verifies it, waiting as `wait` says while another
// program holds it (Conn::WaitWhenBusy). Throws on failure.
std::unique_ptr<DB> OpenDB(std::string_view driver, const std::string& source, const Base& base,
                           BusyWait wait = {});

// Opens the target database and its file storage at `storage_dir`; creates every table of
// `base` in one transaction when the database holds no schema object, otherwise uses it
// unchanged; then reads the memory tables. `wait` as for OpenDB. Throws sys::Failure on any
// failure.
std::unique_ptr<DB> CreateDB(std::string_view driver, const std::string& source,
                             const std::string& storage_dir, const Base& base, BusyWait wait = {});

// The SQL column definition of a field ("" for a field of unknown type).
std::string GetSqlType(const Field& field);

// Creates one table with its indexes and initial rows inside the transaction `tx`.
void CreateTable(Tx& tx, const Table& table);

}  // namespace db
