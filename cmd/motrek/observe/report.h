#pragma once

// The run report: what each stage read, wrote, dropped and could not convert, gathered as
// the run goes and written once at its end to "motrek-report.json" beside the log. The
// report is a plain structure (Data), filled by its observer (Collector) and written by one
// function (Write). Nothing here writes to the run log: the console and "motrek.log" stay
// as they are.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/motrek/observe/observer.h"
#include "cmd/motrek/observe/options.h"

namespace motrek::report {

// How many old rows something happened to, with the first few of their old ids as examples:
// the ids are what an administrator looks rows up by, and a few of them show the pattern,
// while keeping them all would make memory and the report grow with the old data.
struct Sample {
  static constexpr size_t kIds = 10;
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

// Rows the database took back with a failure: those written since the last commit, by
// what they were written from (an old table, or a rewritten link column "table.field").
struct RolledBackRows {
  std::string from;
  int64_t rows = 0;
};

struct Data {
  Options options;
  std::string started, ended;  // UTC, "2026-12-16T04:30:00Z"
  std::string old_db, target_db;
  bool finished = false;  // the run has ended: until then its outcome is "running"
  bool failed = false;
  std::string message;  // the final error line, without its line end
  std::string next;     // after a failure: the state of the target and the command to run next
  Where failure;        // where the run was when it failed
  std::vector<RolledBackRows> rolled_back;  // taken back by the database with the failure
  Where where;                              // where the run is now
  std::vector<Copy> copies;
  std::map<std::string, ValueCounts> unknown_combos, dates_kept;  // by table, column, target
  std::map<std::string, std::vector<std::string>> refs_added;     // reference table to names
  std::vector<Rewrite> rewrites;
  std::vector<Group> groups;
  Attachments attachments;
  std::vector<TableCount> counts;
  std::vector<std::string> mismatches;  // what did not add up, one text each
};

// Fills a Data from the events of the run. Everything it keeps is what the stages said;
// the counts read from the databases come from the reconciliation, which writes into the
// same Data.
class Collector : public Observer {
 public:
  // The run has its log: the report in `dir` (beside the log) now says the run is running,
  // and is written again at the end, whatever happens.
  void Start(const Options& options, const std::string& old_db, const std::string& dir);
  bool started() const { return started_; }

  // The run is over: closes the open stage and notes the end and the target database.
  void Finish(const std::string& target_db);

  Data& data() { return data_; }
  const Data& data() const { return data_; }

  // The index in Data::counts of the open stage's first entry; the stage's own entries
  // follow it.
  size_t firstCount() const { return first_count_; }
  bool stageOpen() const { return stage_open_; }

  // The failure noted last, forgotten again: the dry run goes on after one.
  std::string TakeFailure();

  void StageBegin(const StageStart& stage) override;
  void StageEnd() override;
  void CopyBegin(const std::string& old_table, const std::string& target_table,
                 bool records) override;
  void CopyEnd() override;
  void GroupBegin(const std::string& target_table, const std::string& old_table, int kind) override;
  void OldTable(const std::string& table) override;
  void RowRead(const std::string& old_id) override;
  void RowWritten() override;
  void RowSkipped(const SkipSeen& skip) override;
  void Converting(const std::string* column, const std::string* value) override;
  void UnknownCombo(const ValueSeen& v) override;
  void DateKept(const ValueSeen& v) override;
  void RefAdded(const std::string& table, const std::string& name) override;
  void RewriteBegin(const std::string& ids, const std::string& table, const std::string& field,
                    const std::function<int64_t()>& changed) override;
  void RewriteEnd(const std::string& ids, const std::string& table, const std::string& field,
                  int64_t changed) override;
  void AttachmentsBegin(const std::string& storage_dir) override;
  void PhotoStored(int64_t bytes) override;
  void PhotoFailed(const std::string& table, const std::string& id,
                   const std::string& reason) override;
  void DocumentStored(const std::string& doc_table, int64_t bytes) override;
  void Committed() override;
  void RolledBack() override;
  void Failed(std::string_view line) override;

  // The words the run's final line adds for the rows the database took back; "" when none.
  std::string RolledBackNote() const;

 private:
  using Clock = std::chrono::steady_clock;

  // The figures as the last commit of the open stage left them: what is in the database.
  struct Checkpoint {
    std::vector<int64_t> copies, groups, rewrites, counts;  // written or changed, by index
    std::map<std::string, size_t> refs;                     // names added, by table
    std::map<std::string, int64_t> stored;                  // attachments, by old table
    int64_t photos = 0, documents = 0, bytes_read = 0;
  };

  // A link rewrite in progress: its entry in Data::rewrites and how to count its rows.
  struct OpenRewrite {
    size_t index = 0;
    std::function<int64_t()> changed;
    int64_t taken_back = 0;  // rows it changed that the database took back
  };

  void closeStage();
  void addWritten(const std::string& table, int64_t n);
  void syncRewrites();

  Checkpoint committed_;
  std::vector<OpenRewrite> open_rewrites_;
  std::map<std::string, int64_t> stored_;  // attachments stored, by old table

  Data data_;
  bool started_ = false;
  bool stage_open_ = false;
  size_t first_count_ = 0;  // the open stage's entries in Data::counts start here
  size_t copy_ = 0;         // 1 + the index of the copy in progress; 0 none
  size_t group_ = 0;        // 1 + the index of the group in progress; 0 none
  std::string target_;      // the target table that RowWritten counts into
  Clock::time_point copy_start_;
  const std::string* at_column_ = nullptr;  // the value being converted
  const std::string* at_value_ = nullptr;
};

// Ends the run's report: writes `data` as "motrek-report.json" into `dir` (WriteFile), warns
// on the error stream about every mismatch and, when the error stream is a terminal, prints
// the per-table figures there. Never throws: the report is an extra, and a failure to make
// it must not change how the run ends.
void Write(const Data& data, const std::string& dir);

// Writes `data` as "motrek-report.json" into `dir`, whole or not at all and durable: through
// a temporary file that reaches the disk before it takes the name. False when it could not.
bool WriteFile(const Data& data, const std::string& dir);

// The JSON text Write writes, handed to `out` a piece at a time.
void Encode(const Data& data, const std::function<void(std::string_view)>& out);
// The same text whole.
std::string Encode(const Data& data);

}  // namespace motrek::report
