#pragma once

#include <vector>

#include "cmd/motrek/mapping/rules.h"

namespace motrek {

// The nine table descriptors of the record import, in the order they run. The order matters
// once: "drivers" is copied into "workers" before "shtat", so the recorded identifiers of
// "drivers" are those of the new workers.
extern const std::vector<TableRules> ImportTables;

}  // namespace motrek
