#pragma once

#include <string>
#include <string_view>

#include "pkg/db/sqlite.h"

namespace db {

// Whether a column declared `decl` holds dates: DATE, DATETIME or TIMESTAMP in any case.
bool IsDateType(std::string_view decl);

// Column `i` of the current row as the bytes the rules start from: a text or blob as
// stored, an integer in decimal, a real as RealText, NULL as no bytes; a text in a column
// declared DATE, DATETIME or TIMESTAMP as DateColumnText.
std::string ColumnText(const db::Rows& rows, int i);

// The fewest significant digits that read back to `v`, in plain notation for decimal
// exponents -4 to 5 and otherwise as mantissa and exponent: 1500000 gives "1.5e+06".
std::string RealText(double v);

// A stored date or timestamp text in RFC 3339 form ("2023-05-17" gives
// "2023-05-17T00:00:00Z"); a text that is no point in time as it is.
std::string DateColumnText(std::string_view text);

}  // namespace db
