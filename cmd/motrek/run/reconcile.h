#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "cmd/motrek/observe/observer.h"
#include "cmd/motrek/observe/report.h"
#include "cmd/motrek/run/run.h"

namespace motrek {

// The reconciliation of the run report: counts that do not take the stages' word for it.
// The row count of each target table a stage writes is read from the target before and
// after the stage and must differ by what the stage says it wrote; every old id of a
// finished copy must have a correspondence or a reason for its skip, read again from the
// old table; the attachments listed are counted in the photo database, and the bytes they
// took are measured in the storage. What does not add
// up becomes a mismatch of the report. Added to the run's observers after the report's
// Collector, whose Data it completes.
class Reconciler : public Observer {
 public:
  // `count_target`: whether the target is counted (a dry run writes nothing to count).
  Reconciler(RunState& run, report::Collector& report, bool count_target)
      : run_(run), report_(report), count_target_(count_target) {}

  void StageBegin(const StageStart& stage) override;
  void StageEnd() override { close(); }
  void CopyBegin(const std::string&, const std::string&, bool) override;
  void CopyEnd() override { copy_finished_ = true; }
  void AttachmentsBegin(const std::string& storage_dir) override;

 private:
  void close();
  int64_t countRows(const std::string& table);
  void checkCopy(report::Copy& copy);

  RunState& run_;
  report::Collector& report_;
  bool count_target_;
  bool open_ = false;
  size_t first_count_ = 0;  // the open stage's entries in Data::counts start here
  size_t copy_ = 0;         // 1 + the index of the open stage's copy; 0 none
  bool copy_finished_ = false;
  std::string storage_dir_;
  int64_t storage_before_ = 0;
  std::function<int64_t()> total_;  // the open stage's items as its source counts them
};

}  // namespace motrek
