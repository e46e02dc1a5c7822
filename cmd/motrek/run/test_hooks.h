#pragma once

#include "cmd/motrek/run/run.h"

namespace motrek {

// What a build for tests (the CMake option MOTREK_FAULTS, with the fault injection of
// pkg/sys/fault.h) changes in a run, from its environment, so that a test can place another
// program's hold on the target at an exact point of a stage and see the run through the
// wait without waiting a minute:
//   MOTREK_FAULT_HOLD_AT         test points (RunState::test_point) to stop at, "|" between
//                                them: "begin 1|row 6 in 1|commit 1";
//   MOTREK_FAULT_HOLD            where the run, stopped at one of them, writes the point's
//                                name (whole, under a temporary name first); it goes on once
//                                the file has been removed;
//   MOTREK_FAULT_TARGET_WAIT_MS  the wait for the target (RunState::target_wait), in ms.
// A build for use compiles the version of this that does nothing (test_hooks_none.cc).
void SetUpForTests(RunState& run);

}  // namespace motrek
