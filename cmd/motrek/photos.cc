#include "cmd/motrek/photos.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cmd/motrek/ids.h"
#include "cmd/motrek/log.h"
#include "cmd/motrek/paths.h"
#include "cmd/motrek/report.h"
#include "cmd/motrek/run.h"
#include "cmd/motrek/table.h"
#include "pkg/db/db.h"
#include "pkg/db/sqlite.h"
#include "pkg/file/mime.h"
#include "pkg/sys/date.h"
#include "pkg/sys/error.h"

namespace motrek {
namespace {

// Where the attachments of one kind of owner come from and go to.
struct OwnerKind {
  std::string_view old_table;  // the old owners; the attachments lie in old_table + "_ph"
  std::string_view photo_table;
  std::string_view doc_table;
  std::string_view doc_link;  // the document's link to its owner
};

// In the order the tables are transferred.
// clang-format off
constexpr OwnerKind kOwnerKinds[] = {
    {.old_table = "cars",    .photo_table = "cars",    .doc_table = "doccars",    .doc_link = "car"},
    {.old_table = "rbm",     .photo_table = "cars",    .doc_table = "doccars",    .doc_link = "car"},
    {.old_table = "drivers", .photo_table = "workers", .doc_table = "docworkers", .doc_link = "worker"},
};
// clang-format on

// The MIME type that makes an attachment a photo; anything else is a document.
constexpr std::string_view kPhotoMime = "image/jpeg";

// One attachment as listed, without its content.
struct Attachment {
  std::string id;
  db::Value id_param;  // the id as stored, to find the row again
  std::string changed;
  std::string title;
  std::string src_path;
  std::string owner;  // the owner's old id
};

// The transfer out of one photo database, with the counts of what it stored.
class Transfer {
 public:
  explicit Transfer(db::Conn& photos) : photos_(photos) {}

  void importTable(const OwnerKind& kind);
  int photos() const { return photos_stored_; }
  int documents() const { return documents_stored_; }

 private:
  void importPhoto(const OwnerKind& kind, const Attachment& item, db::FileUpload upload);
  void importDocument(const OwnerKind& kind, const Attachment& item, db::FileUpload upload);

  db::Conn& photos_;
  int photos_stored_ = 0;
  int documents_stored_ = 0;
};

Attachment readAttachment(const db::Rows& rows) {
  Attachment item;
  item.id = rows.Bytes(0);
  // An integer id is looked up as one, so the row is found whatever type its column declares.
  item.id_param = rows.Type(0) == SQLITE_INTEGER ? db::Value(rows.Int(0)) : db::Value(item.id);
  item.changed = rows.Bytes(1);
  item.title = DecodeWindows1251ToUTF8(rows.Bytes(2));
  item.src_path = DecodeWindows1251ToUTF8(rows.Bytes(3));
  item.owner = rows.Bytes(4);
  return item;
}

void Transfer::importTable(const OwnerKind& kind) {
  const std::string table(kind.old_table);
  report::OldTable(table + "_ph");
  // The listing leaves the content out: each one is read on its own, so one attachment's
  // bytes are held at a time.
  db::Rows rows = photos_.Query("SELECT id,changed,name,srcfile,id" + table + " FROM " + table +
                                "_ph ORDER BY id");
  const std::string content_sql = "SELECT data FROM " + table + "_ph WHERE id=?";
  while (rows.Next()) {
    Attachment item = readAttachment(rows);
    report::RowRead(item.id);
    std::string content = photos_.QueryValue(content_sql, {item.id_param});
    if (content.empty()) continue;
    std::string name = AttachmentName(item.src_path, table, item.id);
    std::string mime = file::MimeByExt(FileExt(name));
    db::FileUpload upload{.Name = std::move(name),
                          .Size = static_cast<int64_t>(content.size()),
                          .Mime = std::move(mime),
                          .Bytes = std::move(content)};
    if (upload.Mime == kPhotoMime) {
      importPhoto(kind, item, std::move(upload));
    } else {
      importDocument(kind, item, std::move(upload));
    }
  }
}

void Transfer::importPhoto(const OwnerKind& kind, const Attachment& item, db::FileUpload upload) {
  int64_t owner = NewID(std::string(kind.old_table), item.owner);
  std::map<std::string, std::vector<db::FileUpload>> uploads;
  uploads["photo"].push_back(std::move(upload));
  try {
    Run().target->Update(kind.photo_table, std::to_string(owner), {}, uploads);
  } catch (const sys::Failure& failure) {
    // One unreadable picture must not cost the rest of the transfer.
    report::PhotoFailed(kind.old_table, item.id, failure.what());
    Warning("id %s: %v\r\n", item.id, failure);
    return;
  }
  ++photos_stored_;
  report::PhotoStored(uploads["photo"].front().Size);
}

void Transfer::importDocument(const OwnerKind& kind, const Attachment& item,
                              db::FileUpload upload) {
  int64_t owner = NewID(std::string(kind.old_table), item.owner);
  std::map<std::string, db::Value> values = {
      {std::string(kind.doc_link), owner},
      {"title", item.title},
      {"date", DocumentDate(item.changed)},
  };
  std::map<std::string, std::vector<db::FileUpload>> uploads;
  uploads["files"].push_back(std::move(upload));
  Run().target->Update(kind.doc_table, "", values, uploads);
  ++documents_stored_;
  report::DocumentStored(std::string(kind.doc_table), uploads["files"].front().Size);
}

}  // namespace

void ImportPhotos() {
  Info("Переносим фотографии и документы");
  std::string path = PhotoDbPath(Run().old_db_path);
  if (!Exists(path)) Error("Исходная БД %s с фотографиями не найдена\r\n", path);
  // Only ever read: the old program's data stays as it was.
  db::Conn photos = db::Conn::Open(path, db::Conn::Mode::kReadOnly);
  report::PhotosBegin(photos, JoinPath(DirPath(Run().target_db_path), "storage"));
  Transfer transfer(photos);
  for (const OwnerKind& kind : kOwnerKinds) transfer.importTable(kind);
  Info("Импортировано фотографий: %d", transfer.photos());
  Info("Импортировано документов: %d", transfer.documents());
}

std::string PhotoDbPath(std::string_view old_db_path) {
  constexpr std::string_view kFrom = ".db", kTo = ".photo";
  std::string path;
  size_t start = 0;
  for (size_t at; (at = old_db_path.find(kFrom, start)) != std::string_view::npos;
       start = at + kFrom.size()) {
    path.append(old_db_path.substr(start, at - start)).append(kTo);
  }
  return path.append(old_db_path.substr(start));
}

std::string AttachmentName(std::string_view src_path, std::string_view table, std::string_view id) {
  size_t slash = src_path.find_last_of("\\/");
  std::string_view name = slash == std::string_view::npos ? src_path : src_path.substr(slash + 1);
  if (name.empty()) return sys::Sprintf("%s%s.jpg", table, id);
  return std::string(name);
}

std::string FileExt(std::string_view name) {
  for (size_t i = name.size(); i-- > 0;) {
    if (name[i] == '/' || name[i] == '\\') break;
    if (name[i] == '.') return std::string(name.substr(i));
  }
  return "";
}

std::string DocumentDate(std::string_view changed) {
  if (changed.size() < 10 || !sys::IsCalendarDate(changed.substr(0, 10))) return "";
  return std::string(changed.substr(0, 4))
      .append(changed.substr(5, 2))
      .append(changed.substr(8, 2));
}

}  // namespace motrek
