#include "cmd/motrek/stage.h"

#include <utility>

#include "cmd/motrek/interrupt.h"
#include "cmd/motrek/report.h"
#include "cmd/motrek/run.h"

namespace motrek {
namespace {

db::Batch* open_batch = nullptr;

}  // namespace

StageBatch::StageBatch() {
  // A signal that came where no row was written (a stage with nothing to do) stops the run
  // here, before the next stage.
  StopIfInterrupted();
  if (open_batch != nullptr) return;
  own_.emplace(Run().target->conn());
  open_batch = &*own_;
  report::Committed();
}

StageBatch::~StageBatch() {
  if (!own_) return;
  // On the way out of a failed stage: the rows since the last commit stay, unless the
  // engine took them back with the failure.
  SettleOpenStage();
  open_batch = nullptr;
}

void StageBatch::Commit() {
  if (!own_) return;
  own_->Commit();
  report::Committed();
}

void StageBatch::BeforeCommit(std::function<void()> hook) {
  if (own_) own_->BeforeCommit(std::move(hook));
}

void RowWritten() {
  if (open_batch != nullptr && open_batch->Step()) report::Committed();
  if (InterruptSignal().empty()) return;
  if (open_batch != nullptr) {
    open_batch->Commit();
    report::Committed();
  }
  StopIfInterrupted();
}

void SettleOpenStage() {
  if (open_batch == nullptr) return;
  if (open_batch->Close()) {
    report::Committed();
  } else {
    report::RolledBack();
  }
}

bool OpenStageRolledBack() { return open_batch != nullptr && open_batch->RolledBack(); }

}  // namespace motrek
