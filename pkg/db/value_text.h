#pragma once

#include <sqlite3.h>

#include <string>

#include "pkg/db/sqlite.h"

namespace db {

// The text of a stored value: the one rule by which the old identifiers become keys of the
// correspondence, whether a value is read from a result row or handed to an SQL function,
// so that the same value always gives the same key. An integer gives its decimal digits; a
// real RealText; a text its characters as UTF-8, whatever encoding the database keeps them
// in; a blob its bytes; NULL the empty text.
std::string ValueText(const Rows& rows, int column);
std::string ValueText(sqlite3_value* value);

// The fewest significant digits that read back to `v`, in plain notation for decimal
// exponents -4 to 5 and otherwise as mantissa and exponent: 1500000 gives "1.5e+06".
std::string RealText(double v);

}  // namespace db
