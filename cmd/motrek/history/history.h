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

struct ImportEntry {
  SourceId source{};
  std::string kind{};     // "full": the whole import; "attachments": only the photos (-i)
  std::string started{};  // local time, "2026-12-16 16:20:01"
  std::string ended{};    // "" while the run goes on, and when it was killed
  std::string outcome{};  // "running" (or killed), "done", "failed", "interrupted"
  std::vector<std::string> stages{};  // completed, in order
  // The attachments stored, by old photo table ("cars", "rbm", "drivers"): their ids there.
  std::map<std::string, std::set<std::string>> stored{};
  // Attachments of the last commit of the transfer, written here just before it: stored
  // only when that commit took place, which the target shows by its last `storage` row:
  // the row with the id `pending_mark` is there and still reads `pending_key`.
  std::map<std::string, std::set<std::string>> pending{};
  int64_t pending_mark = 0;
  std::string pending_key{};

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
// Writes the record whole or not at all, durably. Throws sys::Failure.
void WriteHistory(const std::string& path, const ImportHistory& history);

// The latest full import of the old database `sha256` in `history`; nullptr when none.
const ImportEntry* EarlierImport(const ImportHistory& history, const std::string& sha256);

// How an entry's run ended, in words: "завершён", "прерван", ...
std::string OutcomeText(const ImportEntry& entry);

// The record of the running run: one entry of the target's record, rewritten at each change.
class ImportRecord {
 public:
  ImportRecord(std::string path, SourceId source);

  const ImportHistory& history() const { return history_; }
  const SourceId& source() const { return source_; }
  // The entry of this run, once begun.
  const ImportEntry* current() const;

  // Begins this run's entry: a full import gets a new one; the photos alone (-i) go on with
  // the latest full import of the same old database, or a new entry when there is none.
  // Written before this returns.
  void Begin(const std::string& kind);
  void StageDone(const std::string& stage);
  // `outcome` "done" also takes the attachments of the last commit as stored.
  void End(const std::string& outcome);

  // The attachment `id` of the old photo table `table` is written in the open transaction.
  void Stored(const std::string& table, const std::string& id);
  // Just before the transaction commits, with its last `storage` row (id and what it
  // reads): what the commit before it took in is stored, what this one takes in is pending
  // until the next. Written before this returns; nothing to write when nothing changed.
  void BeforeCommit(int64_t storage_mark, const std::string& storage_key);
  // At the start of a transfer, given what the `storage` row with an id reads now ("" for
  // none): the pending attachments are stored when their commit took place and forgotten
  // when not.
  void Settle(const std::function<std::string(int64_t)>& storage_key);
  // The attachments stored by this run's entry and the earlier runs it goes on from.
  const std::map<std::string, std::set<std::string>>* StoredBefore() const;

 private:
  void write();

  std::string path_;
  SourceId source_;
  ImportHistory history_;
  std::optional<size_t> current_;
  std::map<std::string, std::set<std::string>> open_;  // written in the open transaction
};

}  // namespace motrek
