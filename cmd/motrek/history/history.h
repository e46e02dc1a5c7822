#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace motrek {

// The record a target keeps of the imports made into it: the file "motrek-imports.json"
// beside "app.db", the tool's own, rewritten whole (through a temporary file, forced to the
// disk, renamed) at every change. It is what lets a run see that the old database it is
// given was already imported into this target.

constexpr char kHistoryFile[] = "motrek-imports.json";
// Its copy beside "backup.db", made with the backup: what the record was before the imports
// that the backup lets a run undo.
constexpr char kBackupHistoryFile[] = "backup-imports.json";

// What identifies an old database wherever it is copied: its length and the SHA-256 of its
// whole content. The path is kept for the messages only.
struct SourceId {
  std::string path{};
  int64_t size = 0;
  std::string sha256{};
};

// Reads the whole file once. Throws sys::Failure naming the file.
SourceId IdentifySource(const std::string& path);

// The stage names an entry lists as completed.
constexpr char kStageRecords[] = "records";          // the copies, links, insurance, inspections
constexpr char kStageCodes[] = "codes";              // "codes.json" written
constexpr char kStageAttachments[] = "attachments";  // every photo and document transferred

// What the storage held before the writes of the transfer's open transaction, noted before
// the first of them: a run that ended before that transaction committed leaves bytes no row
// points at, and a later transfer puts these files back to their lengths (and takes away
// those it made) before it stores anything.
struct StorageUndo {
  // The first `storage` row of that transaction and what it reads (table, item, name,
  // size): the transaction committed when the row reads so, or when any row follows it.
  int64_t mark_id = 0;
  std::string mark_key{};
  std::vector<int64_t> units{};  // the open units as "units.txt" listed them
  // Each file changed by its name in the storage ("5.unit", "8"), with its length before
  // the first change; -1 for a file the transaction made.
  std::map<std::string, int64_t> files{};

  bool Empty() const { return mark_key.empty(); }
};

struct ImportEntry {
  SourceId source{};
  std::string kind{};     // "full": the whole import; "attachments": only the photos (-i)
  std::string started{};  // local time, "2026-12-16 16:20:01"
  std::string ended{};    // "" while the run goes on, and when it was killed
  std::string outcome{};  // "running" (or killed), "done", "failed", "interrupted"
  std::vector<std::string> stages{};  // completed, in order
  StorageUndo undo{};

  bool Has(const std::string& stage) const;
};

struct ImportHistory {
  std::vector<ImportEntry> imports;
};

std::string EncodeHistory(const ImportHistory& history);
// Throws sys::Failure naming what is wrong in `text`.
ImportHistory DecodeHistory(const std::string& text);

// The record at `path`; empty when there is none. Throws sys::Failure naming the file when it
// cannot be read or is damaged.
ImportHistory ReadHistory(const std::string& path);
// What lies at a record's path: nothing, a record that reads (into `history`), or what
// cannot be taken for one: a symbolic link, a file that cannot be read or is damaged. Such a
// record says nothing either way; `why` says what it is. Never throws.
enum class RecordState { kNone, kSound, kUnknown };
RecordState LoadHistory(const std::string& path, ImportHistory* history, std::string* why);

// Writes the record whole or not at all, durably. Throws sys::Failure.
void WriteHistory(const std::string& path, const ImportHistory& history);

// The latest full import of the old database `sha256` in `history`; nullptr when none.
const ImportEntry* EarlierImport(const ImportHistory& history, const std::string& sha256);

// How an entry's run ended, in words: "завершён", "прерван", ...
std::string OutcomeText(const ImportEntry& entry);

// The record of the running run: one entry of the target's record, rewritten at each change.
class ImportRecord {
 public:
  // A record that cannot be read is put aside (renamed, with ".unreadable" added) and this
  // one starts empty; SetAside() then says so. Throws sys::Failure when it cannot be put aside.
  ImportRecord(std::string path, SourceId source);

  // The warning about a record put aside; "" when the record was read or there was none.
  const std::string& SetAside() const { return set_aside_; }

  const ImportHistory& history() const { return history_; }
  const SourceId& source() const { return source_; }
  // The entry of this run, once begun.
  const ImportEntry* current() const;

  // Begins this run's entry: a full import gets a new one; the photos alone (-i) go on with
  // the latest full import of the same old database, or a new entry when there is none.
  // Written before this returns.
  void Begin(const std::string& kind);
  void StageDone(const std::string& stage);
  // Ends this run's entry with `outcome` ("done", "failed", "interrupted") and the time.
  void End(const std::string& outcome);
  // This run's full import wrote nothing into the target, as measured there: its entry goes,
  // so that the next run is not refused as a repeat of it.
  void Withdraw();

  // Notes, durably, what the storage held before the open transaction's writes; nothing
  // when no entry is begun.
  void NoteStorage(const StorageUndo& undo);
  // The note of this run's entry (or of the full import it goes on from); nullptr when none.
  const StorageUndo* Undo() const;
  // The note is done with: the files are back, or the transaction committed.
  void ClearUndo();

 private:
  void write();

  std::string path_;
  SourceId source_;
  ImportHistory history_;
  std::optional<size_t> current_;
  std::string set_aside_;
};

}  // namespace motrek
