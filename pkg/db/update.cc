#include <charconv>
#include <chrono>
#include <mutex>

#include "pkg/db/db.h"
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

// Stores one upload of `field` and registers it in "storage" against the record.
void storeFile(DB& db, const Table& table, const Field& field, int64_t record,
               const FileUpload& upload) {
  std::string_view data = upload.Bytes;
  int64_t size = upload.Size, preview = 0;
  std::string bounded;
  if (upload.Mime.find("jpeg") != std::string::npos) {
    bounded = img::Resize(upload.Bytes, kImageSide);
    size = static_cast<int64_t>(bounded.size());
    if (size < kPreviewLimit) {
      std::string small = img::Preview(bounded, kPreviewSide);
      preview = static_cast<int64_t>(small.size());
      bounded += small;
    }
    data = bounded;
  }
  Conn& conn = db.conn();
  conn.Exec(
      "INSERT INTO storage (tbl,col,iditem,name,size,modtime,mime,preview) VALUES "
      "(?,?,?,?,?,?,?,?)",
      {table.Name, field.Name, record, upload.Name, size, nowSeconds(), upload.Mime, preview});
  int64_t file_id = conn.LastInsertId();
  storage::Storage::Place place = db.files().AddFile(file_id, data, preview);
  if (place.unit > 0) {
    conn.Exec("UPDATE storage SET unit = ?, offset = ? WHERE id = ?",
              {place.unit, place.offset, file_id});
  }
}

}  // namespace

std::string DB::Update(std::string_view table_name, std::string_view id,
                       const std::map<std::string, Value>& values,
                       const std::map<std::string, std::vector<FileUpload>>& uploads) {
  bool inserting = id.empty() || id == "0";
  const Table* table = base_.TableByName(table_name);
  if (table == nullptr) sys::Fail("unknown table %s", table_name);
  if (!uploads.empty() && !files_) sys::Fail("no file storage is open");

  Tx tx(conn_);
  // Declared after the transaction so that it is released first: the storage is free again
  // before a failed write is rolled back.
  std::unique_lock<std::shared_mutex> files_lock;
  if (!uploads.empty()) files_lock = std::unique_lock(files_->Mutex);

  std::string record_id = inserting ? insertRecord(conn_, *table, values, id) : std::string(id);
  if (!uploads.empty()) {
    int64_t record = parseRecordId(record_id);
    for (const Field& field : table->Fields) {
      if (field.ColType != ColFile && field.ColType != ColImage) continue;
      auto list = uploads.find(field.Name);
      if (list == uploads.end()) continue;
      int64_t count = 0;
      for (const FileUpload& upload : list->second) {
        if (count++ >= field.Size) break;
        storeFile(*this, *table, field, record, upload);
      }
    }
  }
  tx.Commit();
  return record_id;
}

}  // namespace db
