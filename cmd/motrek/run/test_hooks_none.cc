// A build for use: nothing of a build for tests.

#include "cmd/motrek/run/test_hooks.h"

namespace motrek {

void SetUpForTests(RunState&) {}

}  // namespace motrek
