#include "cmd/motrek/verify/files.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/motrek/attachments/transfer.h"
#include "pkg/db/db.h"
#include "pkg/db/text.h"
#include "pkg/file/mime.h"
#include "pkg/file/path.h"
#include "pkg/img/image.h"
#include "pkg/img/jpeg.h"
#include "pkg/storage/storage.h"
#include "pkg/sys/cp1251.h"
#include "pkg/sys/error.h"
#include "pkg/sys/format.h"
#include "pkg/sys/os.h"
#include "pkg/sys/workers.h"

namespace motrek::verify {
namespace {

// As the record writer bounds images: the stored photo and its preview at most this large.
constexpr int kImageSide = 2000;
constexpr int kPreviewSide = 100;
// Attachments listed ahead of the storage row they are matched with: a row missing or one
// too many is told from the rest within this many.
constexpr size_t kWindow = 64;

std::string shown(const std::string& value) { return "\"" + value + "\""; }

// One attachment the photo database lists, as the target should have it.
struct Want {
  const OwnerKind* kind = nullptr;
  std::string id{};
  db::Value id_param{};
  std::string name{}, mime{}, title{}, date{};
  int64_t owner = 0;
  bool photo = false;
};

// One row of `storage`.
struct Stored {
  int64_t id = 0;
  std::string tbl{}, col{}, name{}, mime{};
  int64_t iditem = 0, size = 0, preview = 0, unit = 0, offset = 0;
};

Stored readStored(const db::Rows& rows) {
  return Stored{.id = rows.Int(0),
                .tbl = rows.Bytes(1),
                .col = rows.Bytes(2),
                .name = rows.Bytes(4),
                .mime = rows.Bytes(6),
                .iditem = rows.Int(3),
                .size = rows.Int(5),
                .preview = rows.Int(7),
                .unit = rows.Int(8),
                .offset = rows.Int(9)};
}

std::string storedFile(const std::string& root, int64_t unit, int64_t id) {
  return file::JoinPath(root, storage::RelativeName(unit, id));
}

// The stored bytes of `s`; none when its file is missing or shorter (the placement check
// reports that).
std::optional<std::string> readStoredBytes(const std::string& root, const Stored& s) {
  std::ifstream in(sys::FsPath(storedFile(root, s.unit, s.id)), std::ios::binary);
  if (!in) return std::nullopt;
  int64_t length = s.size + s.preview;
  if (length < 0 || s.offset < 0) return std::nullopt;
  std::string bytes(static_cast<size_t>(length), '\0');
  in.seekg(s.offset);
  if (!in.read(bytes.data(), length)) return std::nullopt;
  return bytes;
}

// The length of the file at `path`; -1 when there is none.
int64_t fileSize(const std::string& path) {
  std::error_code error;
  auto size = std::filesystem::file_size(sys::FsPath(path), error);
  return error ? -1 : static_cast<int64_t>(size);
}

// The first position where two texts differ.
size_t firstDifference(const std::string& a, const std::string& b) {
  auto [at, _] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return static_cast<size_t>(at - a.begin());
}

// Whether the stored image and its preview decode, and at what size: for a difference's line.
std::string decodes(const std::string& bytes, int64_t size) {
  std::string out;
  try {
    img::Image image = img::CheckJpeg(std::string_view(bytes).substr(0, size), kImageSide);
    out = sys::Sprintf("снимок %dx%d читается", image.width, image.height);
  } catch (const std::exception& e) {
    out = sys::Sprintf("снимок не читается (%s)", e.what());
  }
  if (static_cast<int64_t>(bytes.size()) > size) {
    try {
      img::CheckJpeg(std::string_view(bytes).substr(size), kPreviewSide);
      out += ", миниатюра читается";
    } catch (const std::exception& e) {
      out += sys::Sprintf(", миниатюра не читается (%s)", e.what());
    }
  }
  return out;
}

// What the image work and the comparison found for one attachment.
struct Outcome {
  Want want;
  std::optional<Stored> stored{};
  std::vector<Difference> differences{};
  std::string unverified{};
};

// The work of one attachment, on a worker thread: the old content made again into what the
// import stores, and held against the bytes the storage has.
Outcome work(Want want, std::optional<Stored> stored, std::string content,
             const std::string& root) {
  Outcome out{.want = std::move(want), .stored = std::move(stored)};
  const Want& w = out.want;
  std::string where = out.stored ? sys::Sprintf("storage id %d (%s_ph id %s)", out.stored->id,
                                                w.kind->old_table, w.id)
                                 : sys::Sprintf("%s_ph id %s", w.kind->old_table, w.id);
  auto differ = [&](std::string code, std::string column, std::string expected, std::string found) {
    out.differences.push_back({.code = std::move(code),
                               .where = where,
                               .column = std::move(column),
                               .expected = std::move(expected),
                               .found = std::move(found)});
  };
  db::FileUpload upload{.Name = w.name,
                        .Size = static_cast<int64_t>(content.size()),
                        .Mime = w.mime,
                        .Bytes = std::move(content)};
  if (!out.stored) {
    // Not stored: right only for a photo the import refuses.
    if (w.photo) {
      db::PreparedUpload check = db::CheckUpload(upload);
      if (check.Failure) return out;
    }
    std::string owner =
        w.photo ? sys::Sprintf("снимок %s у %s id %d", shown(w.name), w.kind->photo_table, w.owner)
                : sys::Sprintf("документ %s в %s с %s = %d", shown(w.name), w.kind->doc_table,
                               w.kind->doc_link, w.owner);
    differ("attachment_missing", "storage", owner, "нет строки storage");
    return out;
  }
  const Stored& s = *out.stored;
  std::optional<std::string> bytes = readStoredBytes(root, s);
  if (!w.photo) {
    if (s.size != upload.Size) {
      differ("size", "size", std::to_string(upload.Size), std::to_string(s.size));
    }
    if (bytes && *bytes != upload.Bytes) {
      differ("document_bytes", "содержимое",
             sys::Sprintf("байты старого документа (%d)", upload.Bytes.size()),
             sys::Sprintf("байты различаются с позиции %d", firstDifference(*bytes, upload.Bytes)));
    }
    return out;
  }
  db::PreparedUpload made = db::PrepareUpload(std::move(upload));
  if (made.Failure) {
    try {
      std::rethrow_exception(made.Failure);
    } catch (const img::OutOfMemory& e) {
      out.unverified = where + ": " + e.what();
    } catch (const std::exception& e) {
      differ("photo_not_refused", "storage",
             sys::Sprintf("снимок отклонён импортом (%s)", e.what()), "снимок сохранён");
    }
    return out;
  }
  if (s.size != made.Size)
    differ("size", "size", std::to_string(made.Size), std::to_string(s.size));
  if (s.preview != made.Preview) {
    differ("size", "preview", std::to_string(made.Preview), std::to_string(s.preview));
  }
  if (bytes && *bytes != made.Data) {
    differ("photo_bytes", "содержимое",
           sys::Sprintf("снимок, уменьшенный из старого (%d байт)", made.Data.size()),
           sys::Sprintf("байты различаются с позиции %d; %s", firstDifference(*bytes, made.Data),
                        decodes(*bytes, s.size)));
  }
  return out;
}

// The attachments matched with the storage rows in order, their work handed to the workers.
class Matcher {
 public:
  Matcher(Inputs& in, db::Conn& photos, Findings& findings, sys::Workers& workers)
      : in_(in),
        photos_(photos),
        findings_(findings),
        queue_(workers, 2 * static_cast<size_t>(std::max(workers.threads(), 1))) {
    int64_t start = 1;
    if (in.backup != nullptr) {
      start = std::stoll(in.backup->QueryValue("SELECT coalesce(max(id),0)+1 FROM storage"));
      started_ = true;  // every row after the backup's is the import's
    }
    rows_.emplace(conn().Query(
        "SELECT id,tbl,col,iditem,name,size,mime,preview,unit,offset FROM storage WHERE id >= ? "
        "ORDER BY id",
        {start}));
    nextStored();
  }

  void Table(const OwnerKind& kind) {
    std::string table(kind.old_table);
    Tally& tally = findings_.Of(table + "_ph");
    db::Rows rows = photos_.Query("SELECT id,changed,name,srcfile,id" + table +
                                  ",length(data) FROM " + table + "_ph ORDER BY id");
    while (rows.Next()) {
      ++tally.total;
      if (rows.IsNull(5) || rows.Int(5) == 0) {  // nothing to store
        ++tally.agreed;
        continue;
      }
      Want w;
      w.kind = &kind;
      w.id = rows.Bytes(0);
      w.id_param = rows.Type(0) == SQLITE_INTEGER ? db::Value(rows.Int(0)) : db::Value(w.id);
      std::string changed = rows.Bytes(1);
      w.title = sys::DecodeWindows1251ToUTF8(rows.Bytes(2));
      w.name = AttachmentName(sys::DecodeWindows1251ToUTF8(rows.Bytes(3)), table, w.id);
      w.mime = file::MimeByExt(FileExt(w.name));
      w.photo = w.mime == kPhotoMime;
      w.date = DocumentDate(changed);
      w.owner = in_.run.ids.NewID(table, sys::DecodeWindows1251ToUTF8(db::ColumnText(rows, 4)));
      window_.push_back({std::move(w), &tally});
      if (window_.size() >= kWindow) step();
    }
  }

  void Finish() {
    while (!window_.empty()) step();
    // Rows after the last one matched may be the application's own since; those between
    // are the import's, and had no attachment.
    while (!queue_.Empty()) take(queue_.Take());
  }

 private:
  struct Pending {
    Want want;
    Tally* tally;
  };

  db::Conn& conn() { return in_.run.target->conn(); }

  void nextStored() {
    stored_.reset();
    if (rows_->Next()) stored_ = readStored(*rows_);
  }

  bool matches(const Want& w, const Stored& s) {
    if (s.name != w.name || s.mime != w.mime) return false;
    if (w.photo) return s.tbl == w.kind->photo_table && s.col == "photo" && s.iditem == w.owner;
    if (s.tbl != w.kind->doc_table || s.col != "files") return false;
    db::Rows doc = conn().Query(
        sys::Sprintf("SELECT %s FROM %s WHERE id = ?", w.kind->doc_link, w.kind->doc_table),
        {s.iditem});
    return doc.Next() && doc.Type(0) == SQLITE_INTEGER && doc.Int(0) == w.owner;
  }

  // One step of the match: the first attachment of the window with the current row, or it
  // missing, or the row one too many.
  void step() {
    Pending& p = window_.front();
    if (stored_ && matches(p.want, *stored_)) {
      started_ = true;
      if (!p.want.photo) document(p.want, *stored_);
      hand(std::move(p), stored_);
      window_.pop_front();
      nextStored();
      return;
    }
    bool later = false;
    for (size_t k = 1; stored_ && k < window_.size() && !later; ++k) {
      later = matches(window_[k].want, *stored_);
    }
    if (stored_ && !later) {
      if (started_) extra(*stored_);
      nextStored();
      return;
    }
    hand(std::move(p), std::nullopt);
    window_.pop_front();
  }

  // The record a document is attached to: its title and date as the old row gives them.
  void document(const Want& w, const Stored& s) {
    db::Rows doc = conn().Query(
        sys::Sprintf("SELECT title,date FROM %s WHERE id = ?", w.kind->doc_table), {s.iditem});
    if (!doc.Next()) return;
    std::string where = sys::Sprintf("%s id %d (%s_ph id %s)", w.kind->doc_table, s.iditem,
                                     w.kind->old_table, w.id);
    if (doc.Bytes(0) != w.title) {
      findings_.Add({"value", where, "title", shown(w.title), shown(doc.Bytes(0))});
      doc_differs_ = true;
    }
    if (db::ValueText(doc, 1) != w.date) {
      findings_.Add({"value", where, "date", shown(w.date), shown(db::ValueText(doc, 1))});
      doc_differs_ = true;
    }
  }

  void extra(const Stored& s) {
    findings_.Add({.code = "extra_storage_row",
                   .where = sys::Sprintf("storage id %d", s.id),
                   .column = "storage",
                   .expected = "нет строки (нет вложения в БД фотографий)",
                   .found = sys::Sprintf("%s у %s id %d", shown(s.name), s.tbl, s.iditem)});
  }

  void hand(Pending p, std::optional<Stored> s) {
    if (queue_.Full()) take(queue_.Take());
    std::string content = photos_.QueryValue(
        "SELECT data FROM " + std::string(p.want.kind->old_table) + "_ph WHERE id = ?",
        {p.want.id_param});
    tallies_.push_back({p.tally, doc_differs_});
    doc_differs_ = false;
    queue_.Add([want = std::move(p.want), s = std::move(s), content = std::move(content),
                root = in_.storage_dir]() mutable {
      return work(std::move(want), std::move(s), std::move(content), root);
    });
  }

  void take(Outcome outcome) {
    auto [tally, differs] = tallies_.front();
    tallies_.pop_front();
    if (!outcome.unverified.empty()) findings_.Unverified(outcome.unverified);
    if (outcome.differences.empty() && outcome.unverified.empty() && !differs) ++tally->agreed;
    for (Difference& d : outcome.differences) findings_.Add(std::move(d));
  }

  Inputs& in_;
  db::Conn& photos_;
  Findings& findings_;
  sys::InOrder<Outcome> queue_;
  std::optional<db::Rows> rows_;
  std::optional<Stored> stored_;
  bool started_ = false;
  bool doc_differs_ = false;
  std::deque<Pending> window_;
  std::deque<std::pair<Tally*, bool>> tallies_;
};

}  // namespace

void VerifyAttachments(Inputs& in, db::Conn& photos, Findings& findings) {
  sys::Workers workers(PhotoThreads());
  Matcher matcher(in, photos, findings, workers);
  for (const OwnerKind& kind : kOwnerKinds) matcher.Table(kind);
  matcher.Finish();
}

void VerifyPlacement(Inputs& in, Findings& findings) {
  db::Conn& conn = in.run.target->conn();
  // Sorted by place: a row that begins before the one above it ends overlaps it.
  db::Rows rows =
      conn.Query("SELECT id,unit,offset,size,preview FROM storage ORDER BY unit, offset, id");
  int64_t unit = -1, unit_size = -1, end = 0, end_id = 0;
  Tally& tally = findings.Of("storage");
  while (rows.Next()) {
    ++tally.total;
    int64_t id = rows.Int(0), u = rows.Int(1), offset = rows.Int(2);
    int64_t length = rows.Int(3) + rows.Int(4);
    // Written out only for a difference: most rows agree.
    auto where = [id] { return sys::Sprintf("storage id %d", id); };
    std::string path = storedFile(in.storage_dir, u, id);
    bool fine = true;
    if (u != unit) {
      unit = u;
      end = 0;
      end_id = 0;
      unit_size = u > 0 ? fileSize(path) : -1;
    }
    int64_t size = u > 0 ? unit_size : fileSize(path);
    if (size < 0) {
      findings.Add({"file_missing", where(), "unit", "файл " + path, "нет файла"});
      fine = false;
    } else if (u > 0 ? offset + length > size : length != size) {
      findings.Add({"outside_file", where(), "offset",
                    sys::Sprintf("байты %d..%d в файле %s", offset, offset + length, path),
                    sys::Sprintf("длина файла %d", size)});
      fine = false;
    }
    if (u > 0 && offset < end) {
      findings.Add({"overlap", where(), "offset",
                    sys::Sprintf("начало не раньше %d (конец storage id %d)", end, end_id),
                    std::to_string(offset)});
      fine = false;
    }
    if (u > 0 && offset + length > end) {
      end = offset + length;
      end_id = id;
    }
    if (fine) ++tally.agreed;
  }
}

}  // namespace motrek::verify
