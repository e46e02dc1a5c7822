#pragma once

#include <string>
#include <string_view>

#include "pkg/db/sqlite.h"
#include "pkg/db/value_text.h"

namespace db {

// Whether a column declared `decl` holds dates: DATE, DATETIME or TIMESTAMP in any case.
bool IsDateType(std::string_view decl);

// Column `i` of the current row as the bytes the rules start from: ValueText, except that a
// text in a column declared DATE, DATETIME or TIMESTAMP reads as DateColumnText.
std::string ColumnText(const db::Rows& rows, int i);

// A stored date or timestamp text in RFC 3339 form ("2023-05-17" gives
// "2023-05-17T00:00:00Z"); a text that is no point in time as it is.
std::string DateColumnText(std::string_view text);

}  // namespace db
