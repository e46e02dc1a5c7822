#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/motrek/rules.h"

namespace motrek {

// Writes one target row into `dest` from the decoded old row `row` under `rules` and returns
// its new identifier, or 0 when a conversion dropped the row ("SKIP"; nothing is written and
// the later rules are not evaluated). `table` is the old table, handed to the conversions.
// The values are bound as text; the statement commits on its own. Throws sys::Failure with
// "Разное количество %s и %s" for a rule whose Src and Dest differ in length, or with the
// database's text.
int64_t Insert(std::string_view table, const std::string& dest, const std::vector<Rule>& rules,
               const NameMap& names, const std::vector<std::string>& row);

}  // namespace motrek
