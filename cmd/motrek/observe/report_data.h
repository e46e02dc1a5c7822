#pragma once

// The run report's data: what each stage read, wrote, dropped and could not convert, as a
// plain structure (Data), and the judgements read from it (the verdict, whether the counts
// add up). The report (report.h) fills and writes it; its page and its next step read it.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/motrek/observe/options.h"

namespace motrek::report {

// How many old rows something happened to, with the first few of their old ids as examples:
// the ids are what an administrator looks rows up by, and a few of them show the pattern,
// while keeping them all would make memory and the report grow with the old data.
struct Sample {
  static constexpr size_t kIds = 20;
  int64_t count = 0;
  std::vector<std::string> old_ids{};  // at most kIds, in the order met

  void Add(std::string_view old_id);
};

// The values one conversion met, each with its rows. The first kValues distinct values met
// are kept, each with the exact count of its rows; the rows of any further value are counted
// together in `others`. Old data with a few wrong values, the usual case, has them all
// listed; data with a different value in every row is shown by its first values and totals.
struct Values {
  static constexpr size_t kValues = 1000;
  std::map<std::string, Sample, std::less<>> kept{};
  Sample others{};

  void Add(std::string_view value, std::string_view old_id);
  // Every row of every value.
  int64_t Rows() const;
};

// One reason a copy dropped rows: the conversion, its old column, and the values it met.
struct SkipReason {
  std::string conversion{}, column{};
  Sample rows{};
  Values values{};
};

// One copy of an old table into a target table.
struct Copy {
  std::string old_table{}, target_table{};
  int64_t read = 0, written = 0, skipped = 0;
  double seconds = 0;
  bool finished = false;  // the copy ran to its last row
  bool records = false;   // the copy records the correspondence of its old table
  std::map<std::string, SkipReason> skips{};  // by "conversion: column"
};

// The values one conversion of one old column met and could not convert, with their counts.
struct ValueCounts {
  std::string old_table, column, target_column, conversion, combo;
  Values values;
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

// Attachments of one outcome, by the old table they lie in ("cars_ph"), each with the first
// of their ids.
struct Tally {
  int64_t count = 0;
  std::map<std::string, Sample> by_table{};

  void Add(const std::string& table, std::string_view id);
};

// The attachments: every one listed in the photo database ends in exactly one group, stored
// (linked to its owner), stored without owner, failed, passed over for having no content, or
// passed over as stored by an earlier run; what a run that stopped did not reach is the rest.
struct Attachments {
  bool ran = false;
  int64_t listed = 0;  // counted in the photo database; -1 when it could not be
  int64_t photos = 0, documents = 0, bytes_read = 0, bytes_stored = 0;
  // A photo the target refused, with its title and source file as the photo database holds
  // them, and the file its bytes were kept in beside the old database (relative to its
  // directory), or why they could not be.
  struct Failed {
    std::string table, id, reason;
    std::string title{}, source_file{}, kept_as{}, keep_error{};
  };
  std::vector<Failed> failed;
  Tally stored{}, without_owner{}, empty{}, already_stored{};
};

// A stage of the run and how long it took.
struct StageTime {
  std::string name{};
  double seconds = 0;
  bool ended = false;  // it ran to its end; false: the run stopped in it
};

// Where the run was when it failed, as far as it is known.
struct Where {
  std::string stage{}, old_table{}, old_id{}, column{}, value{};
};

// Rows the database took back with a failure: those written since the last commit, by
// what they were written from (an old table, or a rewritten link column "table.field").
struct RolledBackRows {
  std::string from;
  int64_t rows = 0;
};

// What the step after a run depends on beyond the report's own counts, as the run learns it
// when it ends. A report made without them (known false) reads the step from its options.
struct NextFacts {
  bool known = false;
  // The target was measured before the run and at its end, from outside the run: `unchanged`
  // when "app.db" is byte for byte as it was, `added` the rows each table gained (only those
  // that changed, by table name).
  bool measured = false;
  bool unchanged = false;
  std::vector<std::pair<std::string, int64_t>> added{};
  bool restored = false;       // with -b the run restored "app.db" from "backup.db" first
  bool wrote = false;          // the record of the run's import was begun in the target
  bool records_done = false;   // every record and "codes.json" are in place
  bool has_backup = false;     // "backup.db" lies beside the target
  std::string history_path{};  // the target's record of its imports, "motrek-imports.json"
  std::string same{}, restart{}, photos{};  // the commands: as given, with -b, with -i
  // What stopped the run knows the way round it: the sentence, and the command to run in
  // place of `same`.
  std::string hint{}, mended{};
};

struct Data {
  Options options;
  std::string started, ended;  // UTC, "2026-12-16T04:30:00Z"
  // The same moments in the machine's local time with its offset, for the page:
  // "2026-12-16 07:30:00 (UTC+03:00)".
  std::string started_local, ended_local;
  int64_t warnings = 0;  // warning lines the log wrote
  double seconds = 0;    // from the start of the report to the run's end
  std::string old_db, target_db;
  bool finished = false;  // the run has ended: until then its outcome is "running"
  bool failed = false;
  std::string interrupted;  // the signal that stopped the run ("SIGINT"), or ""
  std::string message;      // the final error line, without its line end
  NextFacts next_facts;     // what the next step depends on beyond the rest of the data
  Where failure;            // where the run was when it failed
  std::vector<RolledBackRows> rolled_back;  // taken back by the database with the failure
  Where where;                              // where the run is now
  std::vector<StageTime> stages;
  std::vector<Copy> copies;
  std::map<std::string, ValueCounts> unknown_combos, dates_kept;  // by table, column, target
  std::map<std::string, std::vector<std::string>> refs_added;     // reference table to names
  std::vector<Rewrite> rewrites;
  std::vector<Group> groups;
  Attachments attachments;
  std::vector<TableCount> counts;
  std::vector<std::string> mismatches;  // what did not add up, one text each
};

// What a completed run leaves for the administrator to look at and sign: rows dropped,
// unknown combo values stored as 0, dates left as read, attachments not stored, each as
// the number of old rows or attachments.
struct Remarks {
  int64_t skipped = 0, unknown = 0, dates = 0, attachments_failed = 0;

  bool any() const { return skipped + unknown + dates + attachments_failed > 0; }
};
Remarks RemarksOf(const Data& data);

// Each count of Remarks that is not 0, in words ("пропущено строк") and with the id of the
// page's section that lists them ("skipped").
struct Remark {
  std::string words;
  int64_t count = 0;
  std::string section;
};
std::vector<Remark> RemarkList(const Data& data);

// The verdict on a run: "completed", "completed_with_remarks" (completed, with Remarks),
// "failed", "interrupted" or, before its end, "running".
std::string Verdict(const Data& data);

// Whether everything the reconciliation counts adds up: no mismatch, and every attachment
// listed accounted for (all of them after a run that finished its transfer). A report of a
// run that has not ended (written at its start) cannot know: ask `finished` first.
bool ReconciliationSound(const Data& data);

// The attachments the run did not reach: listed but in no group; 0 when not known.
int64_t AttachmentsNotReached(const Data& data);

// Whether every attachment listed is in one group: after a run that finished, the groups add
// up to the listed count exactly; after one that stopped, to no more than it. True when the
// attachments were not transferred.
bool AttachmentsSound(const Data& data);

// One group of AttachmentGroups: its code, its sentence, its count and, but for the failed
// ones (listed with their reasons), its ids by old table.
struct AttachmentGroup {
  std::string code, text;
  int64_t count = 0;
  const Tally* tally = nullptr;
};
// The groups in order: stored, without owner, failed, empty, already stored, and, after a
// run that stopped, not reached.
std::vector<AttachmentGroup> AttachmentGroups(const Data& data);

// The rows each target table gained over the run, by what the stages wrote, in the order
// the tables were first written.
std::vector<std::pair<std::string, int64_t>> RowsAdded(const Data& data);

// The name of an insurance or inspection kind ("ОСАГО"), as the target's combo calls it.
std::string GroupKindName(const Group& group);

}  // namespace motrek::report
