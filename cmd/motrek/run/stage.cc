#include "cmd/motrek/run/stage.h"

#include <utility>

#include "cmd/motrek/run/interrupt.h"

namespace motrek {

StageBatch::StageBatch(RunState& run) : run_(run) {
  // A signal that came where no row was written (a stage with nothing to do) stops the run
  // here, before the next stage.
  StopIfInterrupted(run.log);
  if (run.batch != nullptr) return;
  own_.emplace(run.target->conn());
  run.batch = &*own_;
}

StageBatch::~StageBatch() {
  if (own_) run_.batch = nullptr;
}

void StageBatch::Commit() {
  if (own_) own_->Commit();
}

void StageBatch::BeforeCommit(std::function<void()> hook) {
  if (own_) own_->BeforeCommit(std::move(hook));
}

void AfterRow(RunState& run) {
  if (run.batch != nullptr) run.batch->Step();
  if (InterruptSignal().empty()) return;
  if (run.batch != nullptr) run.batch->Commit();
  StopIfInterrupted(run.log);
}

}  // namespace motrek
