#include "cmd/motrek/photos.h"

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/motrek/ids.h"
#include "cmd/motrek/import.h"
#include "cmd/motrek/log.h"
#include "cmd/motrek/paths.h"
#include "cmd/motrek/report.h"
#include "cmd/motrek/run.h"
#include "cmd/motrek/stage.h"
#include "cmd/motrek/table.h"
#include "pkg/db/db.h"
#include "pkg/db/sqlite.h"
#include "pkg/file/mime.h"
#include "pkg/sys/date.h"
#include "pkg/sys/error.h"
#include "pkg/sys/workers.h"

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

// An attachment read with its content, on its way to the target.
struct Read {
  const OwnerKind* kind;
  Attachment item;
  db::FileUpload upload;
};

// An attachment ready to be stored: its image work is done.
struct Prepared {
  const OwnerKind* kind;
  Attachment item;
  db::PreparedUpload upload;
  int64_t read_size = 0;  // the content's length in the old database, for the run report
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

// The attachments of one old table in id order, each with its content, empty ones passed
// over. The listing leaves the content out: each one is read on its own, so one attachment's
// bytes are held at a time. Reading stops at the first failure, which failure() then holds.
class Listing {
 public:
  Listing(db::Conn& photos, const OwnerKind& kind) : photos_(photos), kind_(kind) {}

  // The next attachment; nullopt at the end or after a failure.
  std::optional<Read> Next() {
    try {
      return next();
    } catch (...) {
      failure_ = std::current_exception();
      return std::nullopt;
    }
  }
  std::exception_ptr failure() const { return failure_; }

 private:
  std::optional<Read> next();

  db::Conn& photos_;
  const OwnerKind& kind_;
  std::optional<db::Rows> rows_;
  std::exception_ptr failure_;
};

std::optional<Read> Listing::next() {
  const std::string table(kind_.old_table);
  if (!rows_) {
    rows_.emplace(photos_.Query("SELECT id,changed,name,srcfile,id" + table + " FROM " + table +
                                "_ph ORDER BY id"));
  }
  const std::string content_sql = "SELECT data FROM " + table + "_ph WHERE id=?";
  while (rows_->Next()) {
    Attachment item = readAttachment(*rows_);
    std::string content = photos_.QueryValue(content_sql, {item.id_param});
    if (content.empty()) continue;
    std::string name = AttachmentName(item.src_path, table, item.id);
    std::string mime = file::MimeByExt(FileExt(name));
    db::FileUpload upload{.Name = std::move(name),
                          .Size = static_cast<int64_t>(content.size()),
                          .Mime = std::move(mime),
                          .Bytes = std::move(content)};
    return Read{.kind = &kind_, .item = std::move(item), .upload = std::move(upload)};
  }
  return std::nullopt;
}

// The transfer out of one photo database, with the counts of what it stored. Attachments
// are read in order on this thread, their image work runs on the workers, and they are
// stored on this thread in the order they were read, so the target ends up byte for byte as
// if everything ran on one thread.
class Transfer {
 public:
  Transfer(db::Conn& photos, sys::Workers& workers)
      : photos_(photos), queue_(workers, 2 * static_cast<size_t>(workers.threads())) {}

  // Transfers the tables in order. A failure to read ends the transfer once everything read
  // before it has been stored, as when each attachment was stored before the next was read.
  void TransferTables();
  int photos() const { return photos_stored_; }
  int documents() const { return documents_stored_; }

 private:
  bool readTable(const OwnerKind& kind);
  void add(Read read);
  void store(Prepared prepared);
  void storePhoto(Prepared& prepared);
  void storeDocument(Prepared& prepared);

  db::Conn& photos_;
  sys::InOrder<Prepared> queue_;
  std::exception_ptr read_failure_;
  int photos_stored_ = 0;
  int documents_stored_ = 0;
};

void Transfer::TransferTables() {
  for (const OwnerKind& kind : kOwnerKinds) {
    if (!readTable(kind)) break;
  }
  while (!queue_.Empty()) store(queue_.Take());
  if (read_failure_) std::rethrow_exception(read_failure_);
}

// Queues every attachment of one table; false when reading failed.
bool Transfer::readTable(const OwnerKind& kind) {
  Listing listing(photos_, kind);
  while (std::optional<Read> read = listing.Next()) add(std::move(*read));
  read_failure_ = listing.failure();
  return !read_failure_;
}

void Transfer::add(Read read) {
  if (queue_.Full()) store(queue_.Take());
  queue_.Add([read = std::move(read)]() mutable {
    int64_t read_size = read.upload.Size;
    return Prepared{.kind = read.kind,
                    .item = std::move(read.item),
                    .upload = db::PrepareUpload(std::move(read.upload)),
                    .read_size = read_size};
  });
}

void Transfer::store(Prepared prepared) {
  // Reported as each is stored, not as read: reading runs ahead of the writes.
  report::OldTable(std::string(prepared.kind->old_table) + "_ph");
  report::RowRead(prepared.item.id);
  if (prepared.upload.Mime == kPhotoMime) {
    storePhoto(prepared);
  } else {
    storeDocument(prepared);
  }
  RowWritten();
}

void Transfer::storePhoto(Prepared& prepared) {
  const OwnerKind& kind = *prepared.kind;
  int64_t owner = NewID(std::string(kind.old_table), prepared.item.owner);
  std::map<std::string, std::vector<db::PreparedUpload>> uploads;
  uploads["photo"].push_back(std::move(prepared.upload));
  try {
    Run().target->Update(kind.photo_table, std::to_string(owner), {}, uploads);
  } catch (const sys::Failure& failure) {
    // One unreadable picture must not cost the rest of the transfer.
    report::PhotoFailed(kind.old_table, prepared.item.id, failure.what());
    Warning("id %s: %v\r\n", prepared.item.id, failure);
    return;
  }
  ++photos_stored_;
  report::PhotoStored(prepared.read_size);
}

void Transfer::storeDocument(Prepared& prepared) {
  const OwnerKind& kind = *prepared.kind;
  const Attachment& item = prepared.item;
  int64_t owner = NewID(std::string(kind.old_table), item.owner);
  std::map<std::string, db::Value> values = {
      {std::string(kind.doc_link), owner},
      {"title", item.title},
      {"date", DocumentDate(item.changed)},
  };
  std::map<std::string, std::vector<db::PreparedUpload>> uploads;
  uploads["files"].push_back(std::move(prepared.upload));
  Run().target->Update(kind.doc_table, "", values, uploads);
  ++documents_stored_;
  report::DocumentStored(std::string(kind.doc_table), prepared.read_size);
}

}  // namespace

void ImportPhotos() {
  Info("Переносим фотографии и документы");
  std::string path = PhotoDbPath(Run().old_db_path);
  if (!Exists(path)) Error("Исходная БД %s с фотографиями не найдена\r\n", path);
  db::Conn photos = OpenOldDatabase(path);
  report::PhotosBegin(photos, JoinPath(DirPath(Run().target_db_path), "storage"));
  sys::Workers workers(sys::WorkerCount());
  // Each record write is a savepoint inside the stage's batch: a photo that fails takes back
  // its own rows only, and every way out keeps what was stored before it.
  StageBatch stage;
  // The stored bytes and "units.txt" reach the disk before the rows that point at them.
  stage.BeforeCommit([] { Run().target->files().Sync(); });
  Transfer transfer(photos, workers);
  transfer.TransferTables();
  stage.Commit();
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
