#pragma once

#include <functional>
#include <optional>

#include "cmd/motrek/run/run.h"
#include "pkg/db/batch.h"

namespace motrek {

// The writing of one import stage on the target (a table copy, the link rewrites, the
// insurance or the inspection import): its statements are grouped into transactions of a
// db::Batch, committed by count or age, at Commit() and on every way out, so an error, an
// interruption or the end of the stage keeps every row written before it. A stage opened
// while another is open joins it. Opening one ends the run through StopIfInterrupted when a
// signal asked it to stop.
class StageBatch {
 public:
  explicit StageBatch(RunState& run);
  StageBatch(const StageBatch&) = delete;
  StageBatch& operator=(const StageBatch&) = delete;
  ~StageBatch();

  // The end of the stage: commits what is open. Throws sys::Failure with the engine's text.
  void Commit();

  // Runs `hook` before each commit of the stage's own batch (see db::Batch::BeforeCommit).
  void BeforeCommit(std::function<void()> hook);

 private:
  RunState& run_;
  std::optional<db::Batch> own_;
};

// Called by a stage after each row it wrote and recorded: counts the row in the open stage
// (without one the row has committed on its own), lets the observers show the work (Working),
// then, when a signal asked the run to stop, commits and ends the run through
// StopIfInterrupted.
void AfterRow(RunState& run);

// Settles the open stage before the run's final line: commits what it holds and, when the
// rows since its last commit are not in the database (the engine rolled the transaction
// back on its own with a failed statement, or this commit failed), tells the observers so
// (RolledBack). Nothing without an open stage.
void SettleOpenStage(RunState& run);

// Whether the engine has rolled back the open stage's transaction on its own: a failure
// after which the stage cannot go on, since the rows it claimed are gone.
bool OpenStageRolledBack(const RunState& run);

}  // namespace motrek
