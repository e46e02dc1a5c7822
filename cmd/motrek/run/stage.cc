#include "cmd/motrek/stage.h"

#include <utility>

#include "cmd/motrek/interrupt.h"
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
}

StageBatch::~StageBatch() {
  if (own_) open_batch = nullptr;
}

void StageBatch::Commit() {
  if (own_) own_->Commit();
}

void StageBatch::BeforeCommit(std::function<void()> hook) {
  if (own_) own_->BeforeCommit(std::move(hook));
}

void RowWritten() {
  if (open_batch != nullptr) open_batch->Step();
  if (InterruptSignal().empty()) return;
  if (open_batch != nullptr) open_batch->Commit();
  StopIfInterrupted();
}

}  // namespace motrek
