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

// Fills a Data from the events of the run. Everything it keeps is what the stages said;
// the counts read from the databases come from the reconciliation, which writes into the
// same Data.
class Collector : public Observer {
 public:
  // The run has its log: from now on the report is written at the end, whatever happens.
  void Start(const Options& options, const std::string& old_db);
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
  void RowSkipped(const std::string& reason) override;
  void Converting(const std::string* column, const std::string* value) override;
  void UnknownCombo(const ValueSeen& v) override;
  void DateKept(const ValueSeen& v) override;
  void RefAdded(const std::string& table, const std::string& name) override;
  void RewriteBegin(const std::string& ids, const std::string& table,
                    const std::string& field) override;
  void RewriteEnd(const std::string& ids, const std::string& table, const std::string& field,
                  int64_t changed) override;
  void AttachmentsBegin(const std::string& storage_dir) override;
  void PhotoStored(int64_t bytes) override;
  void PhotoFailed(const std::string& table, const std::string& id,
                   const std::string& reason) override;
  void DocumentStored(const std::string& doc_table, int64_t bytes) override;
  void Failed(std::string_view line) override;

 private:
  using Clock = std::chrono::steady_clock;

  void closeStage();
  void addWritten(const std::string& table, int64_t n);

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

// Ends the run's report: writes `data` as "motrek-report.json" into `dir` through a
// temporary file that reaches the disk before it takes the name, warns on the error stream
// about every mismatch and, when the error stream is a terminal, prints the per-table
// figures there. Never throws: the report is an extra, and a failure to make it must not
// change how the run ends.
void Write(const Data& data, const std::string& dir);

// The JSON text Write writes, handed to `out` a piece at a time.
void Encode(const Data& data, const std::function<void(std::string_view)>& out);
// The same text whole.
std::string Encode(const Data& data);

}  // namespace motrek::report
