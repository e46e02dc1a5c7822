// A build for tests: the settings of test_hooks.h, from the environment.

#include "cmd/motrek/run/test_hooks.h"

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>

#include "pkg/sys/fault.h"

namespace motrek {

void SetUpForTests(RunState& run) {
  if (const char* wait = std::getenv("MOTREK_FAULT_TARGET_WAIT_MS"); wait != nullptr && *wait) {
    run.target_wait = std::chrono::milliseconds(std::stoll(wait));
  }
  const char* points = std::getenv("MOTREK_FAULT_HOLD_AT");
  const char* file = std::getenv("MOTREK_FAULT_HOLD");
  if (points == nullptr || file == nullptr || *file == 0) return;
  std::set<std::string> wanted;
  std::string all = points;
  for (size_t from = 0; from <= all.size();) {
    // The last name has no bar after it, so min turns npos into the length and the loop ends:
    // "begin 1|commit 1" gives bars 7 and 16, then from is 17. Empty pieces are skipped.
    size_t bar = std::min(all.find('|', from), all.size());
    if (bar > from) wanted.insert(all.substr(from, bar - from));
    from = bar + 1;
  }
  // Captured by value, since the callback outlives the local set and the environment's buffer.
  run.test_point = [wanted, path = std::string(file)](const std::string& point) {
    if (wanted.count(point) == 0) return;
    sys::fault::Hold(path, point);
  };
}

}  // namespace motrek
