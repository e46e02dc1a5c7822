/*
 * Joins a run's three observers to its observer list and its log, passing addresses of objects the
 * caller owns.
 */
#include "cmd/motrek/start/start.h"

namespace motrek {

void WireObservers(RunState& run, ProgressLine& progress, report::Collector& report,
                   Reconciler& reconciler) {
  run.observers.Add(&progress);
  run.observers.Add(&report);
  run.observers.Add(&reconciler);
  run.log.SetProgress(&progress);
  run.log.SetObserver(&run.observers);
}

}  // namespace motrek
