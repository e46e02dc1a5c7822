#pragma once

// The run report: what each stage read, wrote, dropped and could not convert, gathered as
// the run goes and written once at its end to "motrek-report.json" beside the log. The
// stages only announce events through the functions below (one line each); this module
// keeps the figures, checks that they add up, and drives the progress line on a terminal.
// Nothing here writes to the run log: the console and "motrek.log" stay as they are.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/motrek/cli.h"
#include "cmd/motrek/rules.h"
#include "pkg/db/sqlite.h"

namespace motrek::report {

// One copy of an old table into a target table.
struct Copy {
  std::string old_table{}, target_table{};
  int64_t read = 0, written = 0, skipped = 0;
  double seconds = 0;
  bool finished = false;  // the copy ran to its last row
  bool records = false;   // the copy records the correspondence of its old table
  std::map<std::string, std::string> skips{};  // old id to the reason it was dropped
};

// The values one conversion of one old column met and could not convert, with their counts.
struct ValueCounts {
  std::string old_table, column, target_column, conversion, combo;
  std::map<std::string, int64_t> values;
};

// Insurance or inspection rows of one kind from one old vehicle table.
struct Group {
  std::string target_table{}, old_table{};
  int kind = 0;
  int64_t written = 0;
};

// One link rewrite and the rows it changed.
struct Rewrite {
  std::string table{}, field{}, ids{};
  int64_t changed = 0;
};

// The row count of a target table before and after a stage, and what the stage says it
// wrote into it: the counts must differ by exactly that.
struct TableCount {
  std::string stage{}, table{};
  int64_t before = -1, after = -1, written = 0;
};

struct Attachments {
  bool ran = false;
  int64_t listed = 0, photos = 0, documents = 0, bytes_read = 0, bytes_stored = 0;
  struct Failed {
    std::string table, id, reason;
  };
  std::vector<Failed> failed;
};

// Where the run was when it failed, as far as it is known.
struct Where {
  std::string stage{}, old_table{}, old_id{}, column{}, value{};
};

struct Data {
  Options options;
  std::string started, ended;  // UTC, "2026-12-16T04:30:00Z"
  std::string old_db, target_db;
  bool failed = false;
  std::string message;  // the final error line, without its line end
  Where failure;        // where the run was when it failed
  Where where;          // where the run is now
  std::vector<Copy> copies;
  std::map<std::string, ValueCounts> unknown_combos, dates_kept;  // by table, column, target
  std::map<std::string, std::vector<std::string>> refs_added;     // reference table to names
  std::vector<Rewrite> rewrites;
  std::vector<Group> groups;
  Attachments attachments;
  std::vector<TableCount> counts;
  std::vector<std::string> mismatches;  // what did not add up, one text each
};

// The figures so far. Tests and the dry run read them.
const Data& Collected();

// Forgets everything: the state at program start.
void Reset();

// The run has its log: from now on the report is written at the end, whatever happens.
void Start(const Options& options, const std::string& old_db);

// A stage that writes `tables` of the target: their row counts are taken now and when the
// next stage begins, at StageEnd, or at the end of the run. A stage that begins ends the one
// before it.
void StageBegin(std::string_view name, const std::vector<std::string>& tables);
void StageEnd();

// A table copy: a stage over `dest` and every reference table its rules add names to.
void CopyBegin(const std::string& src, const std::string& dest, const std::vector<Rule>& rules);
// The copy ran to its end: every old id it read must now have a correspondence or a reason
// for its skip.
void CopyEnd();

// One old row read (its old id), then written, or dropped by `rule` for `value`.
void RowRead(const std::string& old_id);
void RowWritten();
void RowSkipped(const Rule& rule, std::string_view value);

// While it lives, a failure is reported with this rule's column and value.
class AtValue {
 public:
  explicit AtValue(const RuleParams& params);
  ~AtValue();
  AtValue(const AtValue&) = delete;
  AtValue& operator=(const AtValue&) = delete;
};

// A combo value without item; a date value that stays as it was read.
void UnknownCombo(const RuleParams& params);
void DateKept(const RuleParams& params);
// A name added to a reference table.
void RefAdded(const std::string& table, const std::string& name);

// The insurance or inspection rows of one kind of one old vehicle table.
void GroupBegin(const std::string& target_table, const std::string& old_table, int kind);

// One link rewrite, from construction to destruction; counts the rows it changes.
class RewriteScope {
 public:
  RewriteScope(const std::string& ids, const std::string& table, const std::string& field);
  ~RewriteScope();
  RewriteScope(const RewriteScope&) = delete;
  RewriteScope& operator=(const RewriteScope&) = delete;

 private:
  int64_t changes_before_;
};

// A link rewrite whose changed rows its caller counts, as when several rewrites share one
// pass over a table: registered in the report in its place at construction.
class RewriteCount {
 public:
  RewriteCount(const std::string& ids, const std::string& table, const std::string& field);
  // One more row changed.
  void Changed();
  // Makes this rewrite's old table the one a failure names.
  void At();

 private:
  size_t index_;
};

// The attachment transfer out of the open photo database `photos`, with the file storage in
// `storage_dir`.
void PhotosBegin(db::Conn& photos, const std::string& storage_dir);
// The old table whose rows are read from now on, for the failure context.
void OldTable(const std::string& table);
void PhotoStored(int64_t bytes);
void PhotoFailed(std::string_view table, const std::string& id, const std::string& reason);
void DocumentStored(const std::string& doc_table, int64_t bytes);

// The run's final error line, as the log wrote it.
void Failed(std::string_view line);

// The failure noted last, forgotten again: the dry run goes on after one.
std::string TakeFailure();

// Ends the run's report: closes the open stage, writes "motrek-report.json" (through a
// temporary name) into `dir`, warns on the error stream about every mismatch and, when the
// error stream is a terminal, prints the per-table figures there. Does nothing before Start.
// Never throws.
void Finish(const std::string& dir);

// The JSON text Finish writes, handed to `out` a piece at a time.
void Encode(const std::function<void(std::string_view)>& out);
// The same text whole.
std::string Encode();

// What the dry run and the summary call a conversion: the name of the rule's function.
std::string ConversionName(const Rule& rule);

}  // namespace motrek::report
