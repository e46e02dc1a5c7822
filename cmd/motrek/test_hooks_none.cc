// A build for use: nothing of a build for tests.

#include "cmd/motrek/test_hooks.h"

namespace motrek {

void SetUpForTests(RunState&) {}

}  // namespace motrek
