#include <charconv>
#include <chrono>
#include <exception>
#include <mutex>
#include <new>
#include <utility>

#include "pkg/db/batch.h"
#include "pkg/db/db.h"
#include "pkg/img/jpeg.h"
#include "pkg/img/resize.h"
#include "pkg/sys/error.h"
#include "pkg/sys/join.h"

namespace db {
namespace {

// Both sizes are the target application's: it shows stored images at most this large and
// lists them by the preview stored right behind each image.
constexpr int kImageSide = 2000;
constexpr int kPreviewSide = 100;
// A bounded image this long gets no preview: the storage keeps it in a file of its own.
constexpr int64_t kPreviewLimit = 6000000;

int64_t parseRecordId(std::string_view id) {
  std::string_view digits = id;
  // A sign of its own is accepted, as written by hand; "+-1" is not a number.
  if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    sys::Fail("invalid record id \"%s\"", id);
  }
  return n;
}

int64_t nowSeconds() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<int64_t>(std::chrono::floor<std::chrono::seconds>(since_epoch).count());
}

// The record row of an insert: the fields that have a column, in table order, for which a
// value is given. The key is the database's to give, so a value for "id" is left out.
std::string insertRecord(Conn& conn, const Table& table, const std::map<std::string, Value>& values,
                         std::string_view id) {
  std::vector<std::string> columns, marks;
  Params params;
  for (const Field& field : table.Fields) {
    if (!field.HasColumn() || field.Name == "id") continue;
    auto value = values.find(field.Name);
    if (value == values.end()) continue;
    columns.push_back(field.Name);
    marks.push_back("?");
    params.push_back(value->second);
  }
  if (columns.empty()) return std::string(id);
  conn.Exec(sys::Sprintf("INSERT INTO %s (%s) VALUES (%s)", table.Name, sys::Join(columns, ","),
                         sys::Join(marks, ",")),
            params);
  return std::to_string(conn.LastInsertId());
}

// The image work of one JPEG upload, the one place where images are bounded and previewed.
void boundImage(std::string_view bytes, PreparedUpload& out) {
  std::string bounded = img::Resize(bytes, kImageSide);
  out.Size = static_cast<int64_t>(bounded.size());
  if (out.Size < kPreviewLimit) {
    std::string small = img::Preview(bounded, kPreviewSide);
    out.Preview = static_cast<int64_t>(small.size());
    bounded += small;
  }
  out.Data = std::move(bounded);
}

// boundImage up to the step where it can fail, at a fraction of its cost: the image data is
// read at one eighth of its size, with the same pixel limit for an image to be bounded. What
// boundImage does beyond that (resampling, turning upright, colour conversion, encoding,
// the preview of what it made) fails only when memory runs out.
void checkImage(std::string_view bytes) { img::CheckJpeg(bytes, kImageSide); }

// Stores one prepared upload of `field` and registers it in "storage" against the record.
void storeFile(DB& db, const Table& table, const Field& field, int64_t record,
               const PreparedUpload& upload) {
  if (upload.Failure) std::rethrow_exception(upload.Failure);
  Conn& conn = db.conn();
  conn.Exec(
      "INSERT INTO storage (tbl,col,iditem,name,size,modtime,mime,preview) VALUES "
      "(?,?,?,?,?,?,?,?)",
      {table.Name, field.Name, record, upload.Name, upload.Size, nowSeconds(), upload.Mime,
       upload.Preview});
  int64_t file_id = conn.LastInsertId();
  // An id whose file the storage still holds with other bytes (one the application deleted
  // and kept) is passed by: a stored file is never replaced. The id after the one just given
  // is free, since the database gives the next id above the largest.
  while (db.files().Occupied(file_id, upload.Data, upload.Preview)) {
    conn.Exec("UPDATE storage SET id = ? WHERE id = ?", {file_id + 1, file_id});
    ++file_id;
  }
  storage::Storage::Place place = db.files().AddFile(file_id, upload.Data, upload.Preview);
  if (place.unit > 0) {
    conn.Exec("UPDATE storage SET unit = ?, offset = ? WHERE id = ?",
              {place.unit, place.offset, file_id});
  }
}

// An upload given as it came is prepared when the write reaches it, so uploads the write
// leaves out cost nothing and a failing image fails where it always did.
void storeFile(DB& db, const Table& table, const Field& field, int64_t record,
               const FileUpload& upload) {
  storeFile(db, table, field, record, PrepareUpload(upload));
}

// The write of Update for either kind of upload.
template <typename Upload>
std::string writeRecord(DB& db, std::string_view table_name, std::string_view id,
                        const std::map<std::string, Value>& values,
                        const std::map<std::string, std::vector<Upload>>& uploads) {
  bool inserting = id.empty() || id == "0";
  const Table* table = db.base().TableByName(table_name);
  if (table == nullptr) sys::Fail("unknown table %s", table_name);
  if (!uploads.empty() && !db.hasFiles()) sys::Fail("no file storage is open");

  // A savepoint rather than a transaction: inside a caller's batch a failed write undoes its
  // own rows and nothing else; outside one it is a transaction of its own.
  Savepoint write(db.conn());
  // Declared after the savepoint so that it is released first: the storage is free again
  // before a failed write is rolled back.
  std::unique_lock<std::shared_mutex> files_lock;
  if (!uploads.empty()) files_lock = std::unique_lock(db.files().Mutex);

  std::string record_id = inserting ? insertRecord(db.conn(), *table, values, id) : std::string(id);
  if (!uploads.empty()) {
    int64_t record = parseRecordId(record_id);
    for (const Field& field : table->Fields) {
      if (field.ColType != ColFile && field.ColType != ColImage) continue;
      auto list = uploads.find(field.Name);
      if (list == uploads.end()) continue;
      int64_t count = 0;
      for (const Upload& upload : list->second) {
        if (count++ >= field.Size) break;
        storeFile(db, *table, field, record, upload);
      }
    }
  }
  write.Release();
  return record_id;
}

}  // namespace

PreparedUpload PrepareUpload(FileUpload upload) {
  PreparedUpload out;
  out.Name = std::move(upload.Name);
  out.Mime = std::move(upload.Mime);
  out.Size = upload.Size;
  if (out.Mime.find("jpeg") == std::string::npos) {
    out.Data = std::move(upload.Bytes);
    return out;
  }
  try {
    try {
      boundImage(upload.Bytes, out);
    } catch (const std::bad_alloc&) {
      throw img::OutOfMemory("Insufficient memory to store a JPEG image");
    }
  } catch (const img::OutOfMemory&) {
    out.Failure = std::current_exception();
    // Kept, so that the work can be tried again when more memory is free.
    out.Data = std::move(upload.Bytes);
  } catch (...) {
    out.Failure = std::current_exception();
  }
  return out;
}

PreparedUpload CheckUpload(FileUpload upload) {
  PreparedUpload out;
  out.Name = std::move(upload.Name);
  out.Mime = std::move(upload.Mime);
  out.Size = upload.Size;
  if (out.Mime.find("jpeg") == std::string::npos) return out;
  try {
    checkImage(upload.Bytes);
  } catch (...) {
    out.Failure = std::current_exception();
  }
  return out;
}

std::string DB::Update(std::string_view table, std::string_view id,
                       const std::map<std::string, Value>& values,
                       const std::map<std::string, std::vector<FileUpload>>& uploads) {
  return writeRecord(*this, table, id, values, uploads);
}

std::string DB::Update(std::string_view table, std::string_view id,
                       const std::map<std::string, Value>& values,
                       const std::map<std::string, std::vector<PreparedUpload>>& uploads) {
  return writeRecord(*this, table, id, values, uploads);
}

}  // namespace db
