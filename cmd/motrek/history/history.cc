/*
 * Keeps the record of imports beside the target database and identifies an old database by the
 * hash of its content, so that a repeat can be recognised. IdentifySource folds the committed
 * pages of a write-ahead log into that hash. ImportRecord loads the history once, then Begin picks
 * or adds the current entry, and the later calls change that entry and rewrite the whole file.
 * Until Begin has chosen an entry they do nothing.
 */
#include "cmd/motrek/history/history.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "pkg/file/durable.h"
#include "pkg/file/path.h"
#include "pkg/storage/file.h"
#include "pkg/sys/error.h"
#include "pkg/sys/format.h"
#include "pkg/sys/os.h"
#include "pkg/sys/sha256.h"

namespace motrek {
namespace {

using Json = nlohmann::ordered_json;

std::string localNow() {
  std::time_t now = std::time(nullptr);
  std::tm local = sys::LocalTime(now);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  return stamp;
}

// A file's name in the storage as a transfer notes it: a stored file's id, or a unit's
// number with ".unit". Anything else in a record is damage and never names a file to cut.
bool isStorageName(const std::string& name) {
  // "12.unit" leaves "12", while a bare ".unit" is too short to be cut and fails the digit test.
  std::string digits =
      name.size() > 5 && name.ends_with(".unit") ? name.substr(0, name.size() - 5) : name;
  // Eighteen digits always fit in int64_t, and refusing a leading zero leaves each number a single
  // spelling.
  if (digits.empty() || digits.size() > 18 || digits[0] == '0') return false;
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An empty undo is stored as JSON null, which decodeUndo reads back as an empty one.
Json encodeUndo(const StorageUndo& undo) {
  if (undo.Empty()) return nullptr;
  return {{"mark_id", undo.mark_id},
          {"mark_key", undo.mark_key},
          {"units", undo.units},
          {"files", undo.files}};
}

StorageUndo decodeUndo(const nlohmann::json& json) {
  StorageUndo undo;
  if (json.is_null()) return undo;
  undo.mark_id = json.at("mark_id").get<int64_t>();
  undo.mark_key = json.at("mark_key").get<std::string>();
  undo.units = json.at("units").get<std::vector<int64_t>>();
  undo.files = json.at("files").get<std::map<std::string, int64_t>>();
  for (const auto& [name, length] : undo.files) {
    // One bad name or a length below -1 rejects the whole record, so no part of a damaged undo is
    // ever used.
    if (!isStorageName(name) || length < -1) sys::Fail("неверный файл хранилища: %s", name);
  }
  return undo;
}

}  // namespace

namespace {

uint32_t bigEndian32(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// The committed pages of a write-ahead log: where the latest committed image of each page
// lies in the log, and the database's length in pages after the last commit (0 when the log
// holds no commit). The log's own checksums and salts tell its valid frames from what an
// earlier use of the file left after them.
struct WalPages {
  int64_t page_size = 0;
  int64_t pages = 0;
  std::map<uint32_t, int64_t> frames;  // page number: offset of its image in the log
  std::string log;
};

// Returns with pages == 0 when the log is absent, too short, or has a damaged header; the caller
// then hashes the database file alone.
WalPages readWal(const std::string& path) {
  WalPages out;
  if (!sys::PathExists(path)) return out;
  out.log = storage::ReadWholeFile(path);
  const std::string& wal = out.log;
  const auto* p = reinterpret_cast<const unsigned char*>(wal.data());
  if (wal.size() < 32) return out;
  uint32_t magic = bigEndian32(p);
  if (magic != 0x377f0682 && magic != 0x377f0683) return out;
  // The low bit of the magic selects the byte order of the words being summed. The header fields
  // themselves are big-endian either way.
  bool big = magic & 1;
  int64_t page_size = bigEndian32(p + 8);
  if (page_size == 1) page_size = 65536;
  if (page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0) return out;
  // The sums run on from the header through every frame, so the checksum calls must follow the
  // order of the log. A frame is valid only if all before it were.
  uint32_t s0 = 0, s1 = 0;
  auto checksum = [&](const unsigned char* q, size_t n) {
    for (size_t i = 0; i + 8 <= n; i += 8) {
      uint32_t a = big ? bigEndian32(q + i)
                       : q[i] | q[i + 1] << 8 | q[i + 2] << 16 | uint32_t{q[i + 3]} << 24;
      uint32_t b = big ? bigEndian32(q + i + 4)
                       : q[i + 4] | q[i + 5] << 8 | q[i + 6] << 16 | uint32_t{q[i + 7]} << 24;
      s0 += a + s1;
      s1 += b + s0;
    }
  };
  checksum(p, 24);
  if (s0 != bigEndian32(p + 24) || s1 != bigEndian32(p + 28)) return out;
  // Holds the frames of a transaction whose commit has not been met yet. What remains here at the
  // end of the loop was never committed and is dropped.
  std::map<uint32_t, int64_t> open;
  // With 4096-byte pages the first frame starts at 32 and its image at 56; the next frame starts
  // at 4152. A frame cut off by the end of the log is not read.
  for (size_t at = 32; at + 24 + page_size <= wal.size(); at += 24 + page_size) {
    const unsigned char* f = p + at;
    // Salts that differ from the header's mark a frame left over from an earlier use of the log.
    if (bigEndian32(f + 8) != bigEndian32(p + 16) || bigEndian32(f + 12) != bigEndian32(p + 20)) {
      break;
    }
    // The frame's checksum covers the page number and commit field, then the image, but not the
    // salts or the checksum itself.
    checksum(f, 8);
    checksum(f + 24, static_cast<size_t>(page_size));
    if (s0 != bigEndian32(f + 16) || s1 != bigEndian32(f + 20)) break;
    open[bigEndian32(f)] = static_cast<int64_t>(at + 24);
    // A nonzero field marks the commit frame and gives the database's length in pages. Later
    // images of a page replace earlier ones.
    if (uint32_t commit = bigEndian32(f + 4)) {
      for (const auto& [page, offset] : open) out.frames[page] = offset;
      open.clear();
      out.pages = commit;
      out.page_size = page_size;
    }
  }
  return out;
}

}  // namespace

SourceId IdentifySource(const std::string& path) {
  sys::File file(path, sys::File::Mode::kRead);
  sys::Sha256 hash;
  SourceId id{.path = path};
  WalPages wal = readWal(path + "-wal");
  // Without a committed frame the file's own bytes are the content, hashed in pieces of 1 MiB.
  if (wal.pages == 0) {
    std::string buf(1 << 20, '\0');
    while (size_t n = file.Read(buf.data(), buf.size())) {
      hash.Update(std::string_view(buf.data(), n));
      id.size += static_cast<int64_t>(n);
    }
    id.sha256 = hash.Hex();
    return id;
  }
  // The content as a reader sees it, and as the file holds it once the log is checkpointed:
  // each page's last committed image, the file's own where the log has none.
  std::string page(static_cast<size_t>(wal.page_size), '\0');
  // The file is read in sequence, so each page is read even when the log's image replaces it;
  // skipping one would shift all that follow. Pages past the committed length stay out of the
  // hash.
  for (uint32_t n = 1; n <= wal.pages; ++n) {
    // The file may be shorter than the committed length; clearing keeps the previous page's bytes
    // out of what a short read leaves unfilled.
    std::fill(page.begin(), page.end(), '\0');
    for (size_t got = 0; got < page.size();) {
      size_t r = file.Read(page.data() + got, page.size() - got);
      if (r == 0) break;
      got += r;
    }
    auto frame = wal.frames.find(n);
    if (frame != wal.frames.end()) {
      hash.Update(std::string_view(wal.log.data() + frame->second, page.size()));
    } else {
      hash.Update(page);
    }
  }
  // Taken from the committed length, not the file's: 3 pages of 4096 bytes give 12288.
  id.size = int64_t{wal.pages} * wal.page_size;
  id.sha256 = hash.Hex();
  return id;
}

bool ImportEntry::Has(const std::string& stage) const {
  return std::find(stages.begin(), stages.end(), stage) != stages.end();
}

std::string EncodeHistory(const ImportHistory& history) {
  Json imports = Json::array();
  for (const ImportEntry& e : history.imports) {
    imports.push_back(
        {{"source",
          {{"path", e.source.path}, {"size", e.source.size}, {"sha256", e.source.sha256}}},
         {"kind", e.kind},
         {"started", e.started},
         {"ended", e.ended},
         {"outcome", e.outcome},
         {"stages", e.stages},
         {"storage_undo", encodeUndo(e.undo)}});
  }
  return Json{{"imports", imports}}.dump(2) + "\n";
}

// The source, kind and start are required, while the end, outcome, stages and undo may be absent.
// JSON errors leave as sys::Failure, the one type that ReadHistory and LoadHistory catch.
ImportHistory DecodeHistory(const std::string& text) {
  ImportHistory history;
  try {
    nlohmann::json json = nlohmann::json::parse(text);
    for (const nlohmann::json& e : json.at("imports")) {
      ImportEntry entry;
      const nlohmann::json& source = e.at("source");
      entry.source.path = source.at("path").get<std::string>();
      entry.source.size = source.at("size").get<int64_t>();
      entry.source.sha256 = source.at("sha256").get<std::string>();
      entry.kind = e.at("kind").get<std::string>();
      entry.started = e.at("started").get<std::string>();
      entry.ended = e.value("ended", "");
      entry.outcome = e.value("outcome", "");
      entry.stages = e.value("stages", std::vector<std::string>{});
      // Lists of stored attachments that earlier versions kept are passed over: what the
      // target holds is looked at instead.
      if (e.contains("storage_undo")) entry.undo = decodeUndo(e.at("storage_undo"));
      history.imports.push_back(std::move(entry));
    }
  } catch (const nlohmann::json::exception& e) {
    sys::Fail("%s", e.what());
  }
  return history;
}

ImportHistory ReadHistory(const std::string& path) {
  if (!file::Exists(path)) return {};
  std::string text = storage::ReadWholeFile(path);
  try {
    return DecodeHistory(text);
  } catch (const sys::Failure& e) {
    sys::Fail("запись об импортах %s повреждена: %v", path, e.what());
  }
}

// Tells a missing record from one that is there but cannot be used. On kUnknown `why` holds the
// reason and `history` is left as it was, since it is assigned only after a full decode.
RecordState LoadHistory(const std::string& path, ImportHistory* history, std::string* why) {
  std::error_code ec;
  // The link itself is examined, not what it points to, so even a dangling link counts as unusable
  // and not as missing.
  auto status = std::filesystem::symlink_status(sys::FsPath(path), ec);
  if (ec || status.type() == std::filesystem::file_type::not_found) return RecordState::kNone;
  if (status.type() == std::filesystem::file_type::symlink) {
    *why = "на его месте символическая ссылка";
    return RecordState::kUnknown;
  }
  try {
    *history = ReadHistory(path);
    return RecordState::kSound;
  } catch (const sys::Failure& e) {
    *why = e.what();
    return RecordState::kUnknown;
  }
}

void WriteHistory(const std::string& path, const ImportHistory& history) {
  file::DurableFile out(path, file::Umasked(0666) & ~mode_t{0111});
  out.Write(EncodeHistory(history));
  out.Commit();
}

// Searches from the newest entry and looks at no outcome, so a failed or interrupted full import
// is returned too. The pointer leads into `history` and lasts only while its list is unchanged.
const ImportEntry* EarlierImport(const ImportHistory& history, const std::string& sha256) {
  for (auto it = history.imports.rbegin(); it != history.imports.rend(); ++it) {
    if (it->kind == "full" && it->source.sha256 == sha256) return &*it;
  }
  return nullptr;
}

std::string OutcomeText(const ImportEntry& entry) {
  if (entry.outcome == "done") return "завершён " + entry.ended;
  if (entry.outcome == "failed") return "закончился ошибкой " + entry.ended;
  if (entry.outcome == "interrupted") return "прерван " + entry.ended;
  // Begin writes "running" before the work and End replaces it, so a process killed in between
  // leaves an entry that ends up here.
  return "не закончен: процесс был остановлен";
}

ImportRecord::ImportRecord(std::string path, SourceId source)
    : path_(std::move(path)), source_(std::move(source)) {
  std::string why;
  if (LoadHistory(path_, &history_, &why) != RecordState::kUnknown) return;
  std::string aside = path_ + ".unreadable";
  // The unusable record is moved away before the first write() puts a new one at the same path.
  // The history then starts empty.
  sys::RenameReplacing(path_, aside);
  set_aside_ = sys::Sprintf(
      "запись об импортах %s не прочитана (%s) и сохранена как %s; что уже импортировано, "
      "определено по самой целевой базе данных",
      path_, why, aside);
}

// The entry is kept as an index because adding to the list may move its elements. A returned
// pointer should not be held across Begin or Withdraw.
const ImportEntry* ImportRecord::current() const {
  return current_ ? &history_.imports[*current_] : nullptr;
}

// A kind other than "full" continues the newest entry with the same source hash, keeping its kind,
// start, stages and undo. A full import, or one with no match, gets a new entry.
void ImportRecord::Begin(const std::string& kind) {
  if (kind != "full") {
    // The decrement sits in the test so that the unsigned index stops after 0 and an empty list is
    // skipped.
    for (size_t i = history_.imports.size(); i-- > 0;) {
      if (history_.imports[i].source.sha256 == source_.sha256) {
        current_ = i;
        break;
      }
    }
  }
  if (!current_) {
    history_.imports.push_back({.source = source_, .kind = kind, .started = localNow()});
    current_ = history_.imports.size() - 1;
  }
  ImportEntry& e = history_.imports[*current_];
  e.ended.clear();
  e.outcome = "running";
  write();
}

// A stage repeated in a continued entry is listed once.
void ImportRecord::StageDone(const std::string& stage) {
  if (!current_) return;
  ImportEntry& e = history_.imports[*current_];
  if (!e.Has(stage)) e.stages.push_back(stage);
  write();
}

void ImportRecord::End(const std::string& outcome) {
  if (!current_) return;
  ImportEntry& e = history_.imports[*current_];
  e.ended = localNow();
  e.outcome = outcome;
  write();
}

// Removes a full import's entry, so that EarlierImport no longer finds it.
void ImportRecord::Withdraw() {
  if (!current_ || history_.imports[*current_].kind != "full") return;
  history_.imports.erase(history_.imports.begin() + static_cast<std::ptrdiff_t>(*current_));
  // After the erase the index would name the following entry or none at all.
  current_.reset();
  write();
}

// Replaces the undo noted before instead of merging with it, so the caller passes the complete one
// each time.
void ImportRecord::NoteStorage(const StorageUndo& undo) {
  if (!current_) return;
  history_.imports[*current_].undo = undo;
  write();
}

// Null means there is nothing to undo, whether no entry is current or its undo is empty.
const StorageUndo* ImportRecord::Undo() const {
  if (!current_ || history_.imports[*current_].undo.Empty()) return nullptr;
  return &history_.imports[*current_].undo;
}

void ImportRecord::ClearUndo() {
  // With nothing noted the file is not rewritten.
  if (!current_ || history_.imports[*current_].undo.Empty()) return;
  history_.imports[*current_].undo = {};
  write();
}

void ImportRecord::write() { WriteHistory(path_, history_); }

}  // namespace motrek
