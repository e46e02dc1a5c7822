#pragma once

#include "cmd/motrek/observe/progress.h"
#include "cmd/motrek/observe/report.h"
#include "cmd/motrek/run/reconcile.h"
#include "cmd/motrek/run/run.h"

namespace motrek {

// The observers of a run, the import's and the dry run's alike: the status line, the
// report's collector and then the reconciliation, which completes what the collector holds,
// hear of every stage in that order; the log draws over the status line and tells them of
// its lines. Each must outlive the run's use of them.
void WireObservers(RunState& run, ProgressLine& progress, report::Collector& report,
                   Reconciler& reconciler);

}  // namespace motrek
