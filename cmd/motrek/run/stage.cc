#include "cmd/motrek/run/stage.h"

#include <string>
#include <utility>

#include "cmd/motrek/run/interrupt.h"
#include "pkg/sys/format.h"

namespace motrek {

StageBatch::StageBatch(RunState& run) : run_(run) {
  // A signal that came where no row was written (a stage with nothing to do) stops the run
  // here, before the next stage.
  StopIfInterrupted(run.log);
  if (run.batch != nullptr) return;
  ++run.stage_batches;
  run.stage_rows = 0;
  if (run.test_point) run.test_point("begin " + std::to_string(run.stage_batches));
  own_.emplace(run.target->conn());
  run.batch = &*own_;
  run.observers.Committed();
}

StageBatch::~StageBatch() {
  if (!own_) return;
  // On the way out of a failed stage: the rows since the last commit stay, unless the
  // engine took them back with the failure.
  SettleOpenStage(run_);
  run_.batch = nullptr;
}

void StageBatch::Commit() {
  if (!own_) return;
  if (run_.test_point) run_.test_point("commit " + std::to_string(run_.stage_batches));
  own_->Commit();
  run_.observers.Committed();
}

void StageBatch::BeforeCommit(std::function<void()> hook) {
  if (own_) own_->BeforeCommit(std::move(hook));
}

void AfterRow(RunState& run) {
  if (run.batch != nullptr && run.batch->Step()) run.observers.Committed();
  if (run.test_point) {
    run.test_point(sys::Sprintf("row %d in %d", ++run.stage_rows, run.stage_batches));
  }
  run.observers.Working();
  if (InterruptSignal().empty()) return;
  if (run.batch != nullptr) {
    run.batch->Commit();
    run.observers.Committed();
  }
  StopIfInterrupted(run.log);
}

void SettleOpenStage(RunState& run) {
  if (run.batch == nullptr) return;
  if (run.batch->Close()) {
    run.observers.Committed();
  } else {
    run.observers.RolledBack();
  }
}

bool OpenStageRolledBack(const RunState& run) {
  return run.batch != nullptr && run.batch->RolledBack();
}

}  // namespace motrek
