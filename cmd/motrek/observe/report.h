#pragma once

// The run report: what each stage read, wrote, dropped and could not convert, gathered as
// the run goes and written once at its end to "motrek-report.json" and "motrek-report.html"
// beside the log. The report is a plain structure (Data, report_data.h), filled by its
// observer (Collector, here), encoded as JSON (report_json.h) and written by one function
// (Write, report_file.h). Nothing here writes to the run log: the console and "motrek.log"
// stay as they are.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/motrek/observe/observer.h"
#include "cmd/motrek/observe/options.h"
#include "cmd/motrek/observe/report_data.h"

namespace motrek::report {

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
  void PhotoFailed(const PhotoFailure& failure) override;
  void DocumentStored(const std::string& doc_table, int64_t bytes) override;
  void AttachmentEmpty() override;
  void AttachmentWithoutOwner() override;
  void AttachmentAlreadyStored(const std::string& table, const std::string& id) override;
  void Committed() override;
  void RolledBack() override;
  void Failed(std::string_view line) override;
  void Warned() override { ++data_.warnings; }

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
    Tally with_owner, without_owner;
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
  // What a photo and a document stored alike count: `count` is the one of their kind.
  void attachmentStored(int64_t& count, int64_t bytes);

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
  Clock::time_point stage_start_;
  Clock::time_point run_start_;
  bool without_owner_ = false;  // the attachment being stored has no owner
};

}  // namespace motrek::report
