#include "cmd/motrek/attachments/transfer.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cmd/motrek/attachments/kept.h"
#include "cmd/motrek/run/failure.h"
#include "cmd/motrek/run/old_db.h"
#include "cmd/motrek/run/stage.h"
#include "pkg/db/db.h"
#include "pkg/db/sqlite.h"
#include "pkg/db/text.h"
#include "pkg/file/mime.h"
#include "pkg/file/path.h"
#include "pkg/img/image.h"
#include "pkg/img/resize.h"
#include "pkg/storage/storage.h"
#include "pkg/sys/cp1251.h"
#include "pkg/sys/date.h"
#include "pkg/sys/error.h"
#include "pkg/sys/join.h"
#include "pkg/sys/lower.h"
#include "pkg/sys/memory.h"
#include "pkg/sys/os.h"
#include "pkg/sys/workers.h"

namespace motrek {
namespace {

// `what` ("count(*)") summed over the photo tables of every owner, for the progress line; -1
// when it cannot be counted.
int64_t sumListed(db::Conn& photos, const std::string& what) {
  int64_t total = 0;
  for (const OwnerKind& kind : kOwnerKinds) {
    try {
      total += std::stoll(
          photos.QueryValue("SELECT " + what + " FROM " + std::string(kind.old_table) + "_ph"));
    } catch (const std::exception&) {
      return -1;
    }
  }
  return total;
}

int64_t countListed(db::Conn& photos) { return sumListed(photos, "count(*)"); }

// What identifies the `storage` row `id` of the target: "" when there is none.
std::string storageKey(db::Conn& target, int64_t id) {
  return target.QueryValue(
      "SELECT coalesce((SELECT tbl||'|'||iditem||'|'||name||'|'||size FROM storage WHERE id=?),'')",
      {db::Value(id)});
}

int64_t queryInt(db::Conn& conn, const std::string& sql, const db::Params& params = {}) {
  return std::stoll(conn.QueryValue(sql, params));
}

// The file of the storage named as a note names it ("5.unit", "8").
std::string storageFile(const storage::Storage& files, const std::string& name) {
  bool unit = name.ends_with(".unit");
  int64_t n = std::stoll(unit ? name.substr(0, name.size() - 5) : name);
  return unit ? files.UnitFile(n) : files.AloneFile(n);
}

// Notes, before the first change of each file of the storage in a transaction, what the
// storage held: a run that ends before the transaction commits leaves its bytes where no
// row points, and the next transfer takes exactly those back (TakeBackUncommitted).
class UndoNotes {
 public:
  explicit UndoNotes(RunState& run) : run_(run) {}
  UndoNotes(const UndoNotes&) = delete;
  UndoNotes& operator=(const UndoNotes&) = delete;
  ~UndoNotes() { run_.target->files().BeforeChange = nullptr; }

  // From now on, told by the storage of every first change of a file.
  void Listen() {
    if (run_.record == nullptr) return;
    run_.target->files().BeforeChange = [this](const std::string& path, int64_t length) {
      BeforeChange(path, length);
    };
  }

  void BeforeChange(const std::string& path, int64_t length) {
    storage::Storage& files = run_.target->files();
    if (undo_.Empty()) {
      // The row that this change stores is the transaction's first with a file.
      undo_.mark_id = queryInt(run_.target->conn(), "SELECT coalesce(max(id),0) FROM storage");
      undo_.mark_key = storageKey(run_.target->conn(), undo_.mark_id);
      undo_.units = files.Units;
    }
    std::string name = sys::Utf8Path(sys::FsPath(path).filename());
    if (undo_.files.contains(name)) return;
    undo_.files[name] = length;
    run_.record->NoteStorage(undo_);
  }
  // The transaction is about to commit: what follows is the next one's.
  void Committing() { undo_ = {}; }

 private:
  RunState& run_;
  StorageUndo undo_;
};

// A transaction that stored files and did not commit: no row that it wrote remains, and no
// row has been written since. The row it began with then reads otherwise, or is gone.
bool uncommitted(db::Conn& target, const StorageUndo& undo) {
  if (storageKey(target, undo.mark_id) == undo.mark_key) return false;
  return queryInt(target, "SELECT count(*) FROM storage WHERE id>=?", {db::Value(undo.mark_id)}) ==
         0;
}

// Where the committed rows that lie in the unit `unit` end; 0 when none do. Rows the
// application wrote may hold NULLs or text where numbers belong: they count as far as
// they can be read.
int64_t committedEnd(db::Conn& target, int64_t unit) {
  return queryInt(target,
                  "SELECT coalesce(max(coalesce(offset,0)+coalesce(size,0)+coalesce(preview,0)),0)"
                  " FROM storage WHERE CAST(unit AS INTEGER)=?",
                  {db::Value(unit)});
}

// Takes back what an earlier run stored in the storage for a transaction that never
// committed, from the note it left: each file it changed goes back to its length before
// (a file it made is removed) and "units.txt" to its list, where no committed row points
// further; of a transaction that committed, the bytes past its rows. Bytes that were there before
// that transaction are never touched, whatever the rows hold. Nothing else writes the storage while
// the run holds the target's directory.
void takeBackUncommitted(RunState& run) {
  if (run.record == nullptr) return;
  const StorageUndo* undo = run.record->Undo();
  if (undo == nullptr) return;
  db::Conn& target = run.target->conn();
  storage::Storage& files = run.target->files();
  for (const auto& [name, length] : undo->files) {
    std::string path = storageFile(files, name);
    if (!sys::PathExists(path)) continue;
    bool unit = name.ends_with(".unit");
    int64_t n = std::stoll(unit ? name.substr(0, name.size() - 5) : name);
    if (!unit) {
      if (length < 0 &&
          queryInt(target, "SELECT count(*) FROM storage WHERE id=?", {db::Value(n)}) == 0) {
        sys::RemoveFile(path);
      }
      continue;
    }
    int64_t end = committedEnd(target, n);
    if (length < 0 && end == 0) {
      sys::RemoveFile(path);
      continue;
    }
    int64_t keep = std::max(length, end);
    sys::File file(path, sys::File::Mode::kWrite);
    if (file.Size() <= keep) continue;
    file.Truncate(keep);
    file.Sync();
    file.Close();
  }
  // The list as the transaction's committed rows left it: none when it never committed,
  // and, when it did on a failing run's way out, up to the row before the failing one.
  std::vector<int64_t> units = undo->units;
  if (!uncommitted(target, *undo)) {
    db::Rows rows = target.Query(
        "SELECT id,CAST(unit AS INTEGER),coalesce(offset,0),coalesce(size,0)+coalesce(preview,0)"
        " FROM storage WHERE id>=? ORDER BY id",
        {db::Value(undo->mark_id)});
    while (rows.Next()) {
      units = storage::Storage::UnitsAfter(
          std::move(units), rows.Int(0), {.unit = rows.Int(1), .offset = rows.Int(2)}, rows.Int(3));
    }
  }
  if (units != files.Units) files.RestoreUnits(units);
  files.Sync();
  for (const auto& [name, _] : undo->files) {
    sys::SyncPath(sys::Utf8Path(sys::FsPath(storageFile(files, name)).parent_path()));
  }
  run.record->ClearUndo();
}

// The memory the image work on one camera photo of 12 megapixels takes: its file, its decoded
// pixels, the codec's coefficients of a progressive file, and the bounded image with the
// buffers around it.
constexpr int64_t kPhotoWorkBytes = int64_t{110} << 20;

// One attachment as listed, without its content.
struct Attachment {
  std::string id;
  db::Value id_param;  // the id as stored, to find the row again
  std::string changed;
  std::string title;
  std::string src_path;
  std::string owner;  // the owner's old id
};

// An attachment read with its content, on its way to the target; one without content is
// only told about.
struct Read {
  const OwnerKind* kind;
  Attachment item;
  db::FileUpload upload{};
  bool empty = false;
};

// An attachment ready to be stored: its image work is done.
struct Prepared {
  const OwnerKind* kind;
  Attachment item;
  db::PreparedUpload upload{};
  int64_t read_size = 0;  // the content's length in the old database, for the run report
  bool empty = false;     // no content: nothing to store
};

Attachment readAttachment(const db::Rows& rows) {
  Attachment item;
  item.id = rows.Bytes(0);
  // An integer id is looked up as one, so the row is found whatever type its column declares.
  item.id_param = rows.Type(0) == SQLITE_INTEGER ? db::Value(rows.Int(0)) : db::Value(item.id);
  item.changed = rows.Bytes(1);
  item.title = sys::DecodeWindows1251ToUTF8(rows.Bytes(2));
  item.src_path = sys::DecodeWindows1251ToUTF8(rows.Bytes(3));
  // The owner's old id as the table copy recorded it.
  item.owner = sys::DecodeWindows1251ToUTF8(db::ColumnText(rows, 4));
  return item;
}

// What the target already holds of the attachments, by what its rows say: a photo is
// the owner's stored file of that name, a document a record of the owner with the title,
// date and file of that name and length. Each stored one answers for one attachment, in
// the order the transfer goes, so two attachments alike are stored twice. An earlier run's
// note may be lost or wrong; the target cannot be.
class AlreadyStored {
 public:
  explicit AlreadyStored(RunState& run) : run_(run) {}

  // Whether the target holds the attachment `item` (stored under `name`, `size` bytes long,
  // a photo when `photo`); taken, so that it answers once.
  bool Take(const OwnerKind& kind, const Attachment& item, const std::string& name, int64_t size,
            bool photo) {
    auto it = find(kind, item, name, size, photo);
    if (it == held_.end() || it->second == 0) return false;
    --it->second;
    return true;
  }

  // Whether Take would answer yes, without taking it: a photo's content is checked only when
  // the target may hold it, not for every photo of a first transfer.
  bool Holds(const OwnerKind& kind, const Attachment& item, const std::string& name, int64_t size,
             bool photo) {
    auto it = find(kind, item, name, size, photo);
    return it != held_.end() && it->second > 0;
  }

 private:
  std::map<std::string, int64_t>::iterator find(const OwnerKind& kind, const Attachment& item,
                                                const std::string& name, int64_t size, bool photo) {
    std::string owner = std::to_string(run_.ids.NewID(std::string(kind.old_table), item.owner));
    std::string key = photo ? photoKey(kind.photo_table, owner, name)
                            : docKey(kind.doc_table, owner, item.title, DocumentDate(item.changed),
                                     name, std::to_string(size));
    load(photo ? kind.photo_table : kind.doc_table, photo);
    return held_.find(key);
  }

  static std::string photoKey(std::string_view table, const std::string& owner,
                              const std::string& name) {
    return "p|" + std::string(table) + "|" + owner + "|" + name;
  }
  static std::string docKey(std::string_view table, const std::string& owner,
                            const std::string& title, const std::string& date,
                            const std::string& name, const std::string& size) {
    return sys::Join({"d", std::string(table), owner, title, date, name, size}, "|");
  }

  // The first `storage` row of this import's attachments: the first of those its owners
  // hold. An attachment without an owner is linked to no record, like those of other
  // imports into the same target, and only rows from there on can be this import's.
  int64_t firstOwnRow() {
    if (first_own_) return *first_own_;
    db::Conn& target = run_.target->conn();
    int64_t first = INT64_MAX;
    for (const OwnerKind& kind : kOwnerKinds) {
      int64_t lo = INT64_MAX, hi = 0;
      run_.ids.Of(std::string(kind.old_table)).Ids.ForEach([&](std::string_view, int64_t id) {
        lo = std::min(lo, id);
        hi = std::max(hi, id);
      });
      if (hi == 0) continue;
      std::string photo = target.QueryValue(
          "SELECT coalesce(min(id),0) FROM storage WHERE tbl=? AND col='photo' AND iditem "
          "BETWEEN ? AND ?",
          {std::string(kind.photo_table), lo, hi});
      std::string t(kind.doc_table), link(kind.doc_link);
      std::string doc = target.QueryValue(
          "SELECT coalesce(min(s.id),0) FROM storage s JOIN " + t + " d ON s.tbl='" + t +
              "' AND s.col='files' AND s.iditem=d.id WHERE d." + link + " BETWEEN ? AND ?",
          {lo, hi});
      for (const std::string& min : {photo, doc}) {
        int64_t n = std::stoll(min);
        if (n > 0) first = std::min(first, n);
      }
    }
    first_own_ = first;
    return first;
  }

  void load(std::string_view table, bool photo) {
    std::string what = std::string(photo ? "p|" : "d|") + std::string(table);
    if (!loaded_.insert(what).second) return;
    db::Conn& target = run_.target->conn();
    int64_t first = firstOwnRow();
    if (photo) {
      db::Rows rows = target.Query(
          "SELECT iditem,name,sum(iditem<>0 OR id>=?) FROM storage WHERE tbl=? AND col='photo' "
          "GROUP BY 1,2",
          {first, std::string(table)});
      while (rows.Next()) {
        held_[photoKey(table, db::ColumnText(rows, 0), db::ColumnText(rows, 1))] += rows.Int(2);
      }
      return;
    }
    const OwnerKind* kind = nullptr;
    for (const OwnerKind& k : kOwnerKinds) {
      if (k.doc_table == table) kind = &k;
    }
    std::string t(table), link(kind->doc_link);
    db::Rows rows = target.Query("SELECT d." + link + ",d.title,d.date,s.name,s.size,sum(d." +
                                     link + "<>0 OR s.id>=?) FROM " + t +
                                     " d JOIN storage s ON s.tbl=? AND s.col='files' AND "
                                     "s.iditem=d.id GROUP BY 1,2,3,4,5",
                                 {first, t});
    while (rows.Next()) {
      held_[docKey(table, db::ColumnText(rows, 0), db::ColumnText(rows, 1), db::ColumnText(rows, 2),
                   db::ColumnText(rows, 3), db::ColumnText(rows, 4))] += rows.Int(5);
    }
  }

  RunState& run_;
  std::map<std::string, int64_t> held_;  // by key: how many the target holds
  std::set<std::string> loaded_;
  std::optional<int64_t> first_own_;
};

// The attachments of one old table in id order, each with its content, empty ones marked so.
// The listing leaves the content out: each one is read on its own, so one attachment's
// bytes are held at a time. Reading stops at the first failure, which failure() then holds.
class Listing {
 public:
  // `done`: the ids of the attachments an earlier run stored, passed over unread; none
  // when nothing is known to be stored.
  Listing(db::Conn& photos, const OwnerKind& kind, AlreadyStored* done, Observer& observer)
      : photos_(photos), kind_(kind), done_(done), observer_(observer) {}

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
  int64_t passed() const { return passed_; }

 private:
  std::optional<Read> next();
  bool alreadyStored(const Attachment& item, const std::string& name, const std::string& mime);

  db::Conn& photos_;
  const OwnerKind& kind_;
  AlreadyStored* done_;
  Observer& observer_;
  int64_t passed_ = 0;
  std::optional<db::Rows> rows_;
  std::exception_ptr failure_;
};

// An attachment without content is never stored, and neither is a photo that the image
// work refuses: neither can be the one the target holds.
bool Listing::alreadyStored(const Attachment& item, const std::string& name,
                            const std::string& mime) {
  const std::string table(kind_.old_table);
  bool photo = mime == kPhotoMime;
  // A photo is known by its owner and name alone: where the target holds none of them, as
  // for every photo of a first transfer, its length is never asked for.
  if (photo && !done_->Holds(kind_, item, name, 0, photo)) return false;
  int64_t size = std::stoll(photos_.QueryValue(
      "SELECT coalesce(length(data),0) FROM " + table + "_ph WHERE id=?", {item.id_param}));
  if (size == 0) return false;
  if (!photo && !done_->Holds(kind_, item, name, size, photo)) return false;
  if (photo) {
    std::string content =
        photos_.QueryValue("SELECT data FROM " + table + "_ph WHERE id=?", {item.id_param});
    db::FileUpload upload{.Name = name, .Size = size, .Mime = mime, .Bytes = std::move(content)};
    if (db::CheckUpload(std::move(upload)).Failure) return false;
  }
  return done_->Take(kind_, item, name, size, photo);
}

std::optional<Read> Listing::next() {
  const std::string table(kind_.old_table);
  if (!rows_) {
    rows_.emplace(photos_.Query("SELECT id,changed,name,srcfile,id" + table + " FROM " + table +
                                "_ph ORDER BY id"));
  }
  const std::string content_sql = "SELECT data FROM " + table + "_ph WHERE id=?";
  while (rows_->Next()) {
    Attachment item = readAttachment(*rows_);
    std::string name = AttachmentName(item.src_path, table, item.id);
    std::string mime = file::MimeByExt(FileExt(name));
    if (done_ != nullptr && alreadyStored(item, name, mime)) {
      ++passed_;
      observer_.AttachmentAlreadyStored(table + "_ph", item.id);
      continue;
    }
    std::string content = photos_.QueryValue(content_sql, {item.id_param});
    if (content.empty()) return Read{.kind = &kind_, .item = std::move(item), .empty = true};
    db::FileUpload upload{.Name = std::move(name),
                          .Size = static_cast<int64_t>(content.size()),
                          .Mime = std::move(mime),
                          .Bytes = std::move(content)};
    return Read{.kind = &kind_, .item = std::move(item), .upload = std::move(upload)};
  }
  return std::nullopt;
}

// Where the transfer puts each attachment once its image work is done, in the order read:
// the target, or, in the dry run, a tally of what the target would get.
class Sink {
 public:
  virtual ~Sink() = default;
  // The image work of one attachment, on a worker thread.
  virtual db::PreparedUpload Prepare(db::FileUpload upload) const = 0;
  virtual void Photo(Prepared& prepared) = 0;
  virtual void Document(Prepared& prepared) = 0;
};

// The transfer out of one photo database. Attachments are read in order on this thread,
// their image work runs on the workers, and they go to the sink on this thread in the order
// they were read, so the target ends up byte for byte as if everything ran on one thread.
class Transfer {
 public:
  Transfer(RunState& run, db::Conn& photos, sys::Workers& workers, Sink& sink)
      : run_(run),
        photos_(photos),
        sink_(sink),
        queue_(workers, 2 * static_cast<size_t>(workers.threads())) {}

  // Transfers the tables of `kinds` in order. A failure to read ends the transfer once
  // everything read before it has been stored, as when each attachment was stored before
  // the next was read.
  // The attachments an earlier run stored, by old table: passed over.
  void PassOver(AlreadyStored* done) { done_ = done; }
  // How many were passed over.
  int64_t passed() const { return passed_; }

  template <typename Kinds>
  void TransferTables(const Kinds& kinds) {
    for (const OwnerKind& kind : kinds) {
      if (!readTable(kind)) break;
    }
    while (!queue_.Empty()) store(queue_.Take());
    if (read_failure_) std::rethrow_exception(read_failure_);
  }

 private:
  bool readTable(const OwnerKind& kind);
  void add(Read read);
  void retryAlone(Prepared& prepared);
  void store(Prepared prepared);

  RunState& run_;
  db::Conn& photos_;
  Sink& sink_;
  sys::InOrder<Prepared> queue_;
  std::exception_ptr read_failure_;
  AlreadyStored* done_ = nullptr;
  int64_t passed_ = 0;
};

// Queues every attachment of one table; false when reading failed.
bool Transfer::readTable(const OwnerKind& kind) {
  Listing listing(photos_, kind, done_, run_.observers);
  while (std::optional<Read> read = listing.Next()) add(std::move(*read));
  passed_ += listing.passed();
  read_failure_ = listing.failure();
  return !read_failure_;
}

void Transfer::add(Read read) {
  if (queue_.Full()) store(queue_.Take());
  queue_.Add([read = std::move(read), &sink = sink_]() mutable {
    if (read.empty) return Prepared{.kind = read.kind, .item = std::move(read.item), .empty = true};
    int64_t read_size = read.upload.Size;
    return Prepared{.kind = read.kind,
                    .item = std::move(read.item),
                    .upload = sink.Prepare(std::move(read.upload)),
                    .read_size = read_size};
  });
}

// A photo whose memory could not be had is worked on again, once, with nothing else in
// memory beside it that can be given back: the work of the others in flight is finished
// first and the memory the image work keeps is released. So the photos that fail for memory
// are those that fail alone, whatever the number of threads.
void Transfer::retryAlone(Prepared& prepared) {
  queue_.Settle();
  img::ReleaseMemory();
  db::FileUpload upload{.Name = std::move(prepared.upload.Name),
                        .Size = prepared.read_size,
                        .Mime = std::move(prepared.upload.Mime),
                        .Bytes = std::move(prepared.upload.Data)};
  prepared.upload = sink_.Prepare(std::move(upload));
}

void Transfer::store(Prepared prepared) {
  if (prepared.upload.Failure) {
    try {
      std::rethrow_exception(prepared.upload.Failure);
    } catch (const img::OutOfMemory&) {
      retryAlone(prepared);
    } catch (...) {
    }
  }
  // Reported as each is stored, not as read: reading runs ahead of the writes.
  run_.observers.OldTable(std::string(prepared.kind->old_table) + "_ph");
  run_.observers.RowRead(prepared.item.id);
  if (prepared.empty) {
    // Nothing to store; told, so that every attachment listed is accounted for.
    run_.observers.AttachmentEmpty();
  } else if (prepared.upload.Mime == kPhotoMime) {
    sink_.Photo(prepared);
  } else {
    sink_.Document(prepared);
  }
  AfterRow(run_);
}

// Stores into the target, with the counts of what it stored.
class TargetSink : public Sink {
 public:
  // `photos`, `photo_db`: the old photo database, which a failure names and keeps the bytes of
  // a photo that failed.
  TargetSink(RunState& run, db::Conn& photos, std::string photo_db)
      : run_(run), photos_(photos), photo_db_(std::move(photo_db)) {}
  db::PreparedUpload Prepare(db::FileUpload upload) const override {
    return db::PrepareUpload(std::move(upload));
  }
  void Photo(Prepared& prepared) override;
  void Document(Prepared& prepared) override;
  int photos() const { return photos_stored_; }
  int documents() const { return documents_stored_; }

 private:
  void failed(const Prepared& prepared, const std::string& reason);

  RunState& run_;
  db::Conn& photos_;
  std::string photo_db_;
  int photos_stored_ = 0;
  int documents_stored_ = 0;
};

void TargetSink::Photo(Prepared& prepared) {
  const OwnerKind& kind = *prepared.kind;
  int64_t owner = run_.ids.NewID(std::string(kind.old_table), prepared.item.owner);
  if (owner == 0) run_.observers.AttachmentWithoutOwner();
  std::map<std::string, std::vector<db::PreparedUpload>> uploads;
  uploads["photo"].push_back(std::move(prepared.upload));
  try {
    run_.target->Update(kind.photo_table, std::to_string(owner), {}, uploads);
  } catch (const sys::SystemFailure&) {
    // The storage's disk, not the picture: a full disk or a failing write ends the run, and
    // the next run takes back what this one left of the file.
    throw;
  } catch (const db::Error&) {
    // The target database's, not the picture's: its journal not made on a full disk, a
    // failing write, another program's lock. The run ends with it, and the next one stores
    // the picture.
    throw;
  } catch (const sys::Failure& failure) {
    // A failure after which the database took back the stage's open rows is no failure of
    // this picture: the rows claimed stored are gone, and the run ends with it. Nor is
    // another program holding the target past the run's wait.
    if (OpenStageRolledBack(run_) || HeldByAnotherProgram(failure)) throw;
    failed(prepared, failure.what());
    return;
  }
  ++photos_stored_;
  run_.observers.PhotoStored(prepared.read_size);
}

// One unreadable picture must not cost the rest of the transfer, nor be lost with the old
// photo database: its bytes, read again as the database holds them, are kept as a file beside
// the old database, for a person to attach by hand. The warning keeps the codec's words
// (libjpeg's "Premature end of JPEG file") after a sentence that says what they mean, which
// picture it is and where it was kept; the report has the table, the id, the title, the
// source file, the reason's code and sentence and the kept file beside those words. A picture
// that cannot be kept is still only a warning: the run goes on as it would have.
void TargetSink::failed(const Prepared& prepared, const std::string& reason) {
  const OwnerKind& kind = *prepared.kind;
  const Attachment& item = prepared.item;
  const std::string photo_table = std::string(kind.old_table) + "_ph";
  std::string kept_as, keep_error, kept_path;
  try {
    std::string content =
        photos_.QueryValue("SELECT data FROM " + photo_table + " WHERE id=?", {item.id_param});
    kept_as = KeepAttachment(
        run_.old_db_path,
        {.photo_table = photo_table, .id = item.id, .title = item.title, .content = content});
    kept_path = file::JoinPath(file::DirPath(run_.old_db_path), kept_as);
  } catch (const sys::Failure& failure) {
    keep_error = failure.what();
  }
  PhotoFailure failure{.table = kind.old_table,
                       .id = item.id,
                       .title = item.title,
                       .source_file = item.src_path,
                       .reason = reason,
                       .kept_as = kept_as,
                       .keep_error = keep_error};
  run_.observers.PhotoFailed(failure);
  run_.log.Warning("id %s: %s\r\n", item.id,
                   PhotoFailureText(photo_table, photo_db_, failure, kept_path));
}

void TargetSink::Document(Prepared& prepared) {
  const OwnerKind& kind = *prepared.kind;
  const Attachment& item = prepared.item;
  int64_t owner = run_.ids.NewID(std::string(kind.old_table), item.owner);
  if (owner == 0) run_.observers.AttachmentWithoutOwner();
  std::map<std::string, db::Value> values = {
      {std::string(kind.doc_link), owner},
      {"title", item.title},
      {"date", DocumentDate(item.changed)},
  };
  std::map<std::string, std::vector<db::PreparedUpload>> uploads;
  uploads["files"].push_back(std::move(prepared.upload));
  run_.target->Update(kind.doc_table, "", values, uploads);
  ++documents_stored_;
  run_.observers.DocumentStored(std::string(kind.doc_table), prepared.read_size);
}

// Stores nothing: tallies what the target would get. The image work stops where it could
// fail (db::CheckUpload), so a photo that fails it is the photo the target's write refuses,
// with the same words, at a fraction of the import's cost.
class TallySink : public Sink {
 public:
  TallySink(RunState& run, AttachmentTally& tally) : run_(run), tally_(tally) {}

  db::PreparedUpload Prepare(db::FileUpload upload) const override {
    return db::CheckUpload(std::move(upload));
  }

  void Photo(Prepared& prepared) override {
    noteOwner(prepared);
    if (prepared.upload.Failure) {
      try {
        std::rethrow_exception(prepared.upload.Failure);
      } catch (const sys::Failure& failure) {
        const Attachment& item = prepared.item;
        tally_.broken.push_back(
            std::string(prepared.kind->old_table) + "_ph id " + item.id + ", " +
            AttachmentText({.title = item.title, .source_file = item.src_path}) + ": " +
            failure.what());
        return;
      }
    }
    ++tally_.photos;
  }

  void Document(Prepared& prepared) override {
    noteOwner(prepared);
    ++tally_.documents;
  }

 private:
  void noteOwner(const Prepared& prepared) {
    if (run_.ids.NewID(std::string(prepared.kind->old_table), prepared.item.owner) == 0) {
      ++tally_.no_owner;
    }
  }

  RunState& run_;
  AttachmentTally& tally_;
};

}  // namespace

int PhotoThreads() {
  int64_t room = sys::MemoryRoom();
  int64_t each = kPhotoWorkBytes + sys::ThreadOverhead();
  int64_t fit = std::max<int64_t>(room / each, 1);
  return static_cast<int>(std::min<int64_t>(fit, sys::WorkerCount()));
}

void TransferAttachments(RunState& run) {
  run.log.Info("Переносим фотографии и документы");
  std::string path = FindPhotoDb(run.old_db_path);
  if (!file::Exists(path)) run.log.Error("Исходная БД %s с фотографиями не найдена\r\n", path);
  db::Conn photos = OpenOldDatabase(run.log, path);
  std::string storage_dir = file::JoinPath(file::DirPath(run.target_db_path), "storage");
  run.observers.StageBegin(StageStart{
      .name = "Переносим фотографии и документы",
      .tables = {"storage", "doccars", "docworkers"},
      .progress = "Фотографии и документы",
      .total = [&] { return countListed(photos); },
      // Camera pictures come in clusters far larger than
      // the rest: the time left goes by their bytes.
      .bytes_total = [&] { return sumListed(photos, "coalesce(sum(length(data)),0)"); }});
  run.observers.AttachmentsBegin(storage_dir);
  sys::Workers workers(PhotoThreads());
  // Each record write is a savepoint inside the stage's batch: a photo that fails takes back
  // its own rows only, and every way out keeps what was stored before it.
  // Declared before the batch, which may still commit as it goes.
  UndoNotes notes(run);
  StageBatch stage(run);
  // What an earlier run stored for a transaction that never committed is taken back
  // first, so that this one stores each file where an uninterrupted run would have.
  takeBackUncommitted(run);
  notes.Listen();
  // The stored bytes and "units.txt" reach the disk before the rows that point at them.
  stage.BeforeCommit([&run, &notes] {
    run.target->files().Sync();
    notes.Committing();
  });
  TargetSink sink(run, photos, path);
  Transfer transfer(run, photos, workers, sink);
  // What the target already holds of these attachments (an earlier run's, cut short) is
  // passed over: the target's own rows say so, never a note beside it.
  AlreadyStored stored(run);
  transfer.PassOver(&stored);
  transfer.TransferTables(kOwnerKinds);
  stage.Commit();
  if (transfer.passed() > 0) {
    run.log.Info("Перенесено ранее, пропущено: %d", transfer.passed());
  }
  run.log.Info("Импортировано фотографий: %d", sink.photos());
  run.log.Info("Импортировано документов: %d", sink.documents());
}

void TallyAttachments(RunState& run, db::Conn& photos, std::string_view old_table,
                      AttachmentTally& tally) {
  for (const OwnerKind& kind : kOwnerKinds) {
    if (kind.old_table != old_table) continue;
    sys::Workers workers(PhotoThreads());
    TallySink sink(run, tally);
    Transfer transfer(run, photos, workers, sink);
    transfer.TransferTables(std::span<const OwnerKind>(&kind, 1));
  }
}

std::string PhotoDbPath(std::string_view old_db_path) {
  // Files copied from the old program's disk keep whatever case it gave them: "FLEET.DB" is
  // as much its database as "fleet.db".
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  std::string path;
  size_t start = 0;
  for (size_t at = 0; at + 3 <= old_db_path.size(); ++at) {
    std::string_view ext = old_db_path.substr(at, 3);
    if (ext[0] != '.' || lower(ext[1]) != 'd' || lower(ext[2]) != 'b') continue;
    path.append(old_db_path.substr(start, at - start)).append(ext == ".DB" ? ".PHOTO" : ".photo");
    start = at + 3;
    at += 2;
  }
  return path.append(old_db_path.substr(start));
}

std::string FindPhotoDb(std::string_view old_db_path) {
  std::string path = PhotoDbPath(old_db_path);
  if (file::Exists(path)) return path;
  std::filesystem::path wanted = sys::FsPath(path);
  std::string wanted_name = sys::ToLower(sys::Utf8Path(wanted.filename()));
  std::error_code error;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(wanted.parent_path(), error), end;
       !error && it != end; it.increment(error)) {
    std::string name = sys::Utf8Path(it->path().filename());
    if (sys::ToLower(name) == wanted_name) names.push_back(name);
  }
  if (names.empty()) return path;
  return file::JoinPath(file::DirPath(path), *std::min_element(names.begin(), names.end()));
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
