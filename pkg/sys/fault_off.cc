// Fault injection left out: the build for use (MOTREK_FAULTS=OFF) passes every point.
#include "pkg/sys/fault.h"

namespace sys::fault {

bool Built() { return false; }

void Start() {}

Outcome At(Kind, std::string_view) { return Outcome::kPass; }

std::optional<int64_t> BatchSteps() { return std::nullopt; }

void ResetForTest() {}

int64_t Passed(Kind) { return 0; }

void Hold(const std::string&, std::string_view) {}

}  // namespace sys::fault
