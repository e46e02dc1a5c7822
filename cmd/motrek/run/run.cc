/*
 * Keeps one process-wide run state, built at the first call.
 */
#include "cmd/motrek/run.h"

namespace motrek {

RunState& Run() {
  static RunState state;
  return state;
}

}  // namespace motrek
