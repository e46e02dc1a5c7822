#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/motrek/rules.h"
#include "pkg/db/sqlite.h"

namespace motrek {

// Copies the old table `src` into the target table `dest` under `rules`: reads the rows in
// identifier order from the source handle, one at a time, decodes them from Windows-1251 and
// writes each through Insert. The first copy of an old table records the new identifiers in
// IdsByTable; the first row added to `dest` in the run is kept in FirstNewID. Logs the table
// and the count of rows written. Throws sys::Failure with the failing step's text; the rows
// written before stay.
void ImportTable(const std::string& src, const std::string& dest, const std::vector<Rule>& rules);

// Windows-1251 bytes as UTF-8; the unassigned byte 0x98 becomes U+FFFD.
std::string DecodeWindows1251ToUTF8(std::string_view bytes);

// UTF-8 text in Windows-1251, the way the old program stored its texts; the reverse of
// DecodeWindows1251ToUTF8, for making old databases. Throws sys::Failure for a character
// the code page cannot hold.
std::string EncodeUTF8ToWindows1251(std::string_view utf8);

// Whether a column declared `decl` holds dates: DATE, DATETIME or TIMESTAMP in any case.
bool IsDateType(std::string_view decl);

// Column `i` of the current row as the bytes the rules start from: a text or blob as
// stored, an integer in decimal, a real as RealText, NULL as no bytes; a text in a column
// declared DATE, DATETIME or TIMESTAMP as DateColumnText.
std::string ColumnText(const db::Rows& rows, int i);

// Fills `row` with the columns of the current row as ColumnText gives them, decoded from
// Windows-1251; the texts of `row` keep their buffers from row to row. `row` has one entry
// per column.
void ReadRow(const db::Rows& rows, std::vector<std::string>& row);

// The fewest significant digits that read back to `v`, in plain notation for decimal
// exponents -4 to 5 and otherwise as mantissa and exponent: 1500000 gives "1.5e+06".
std::string RealText(double v);

// A stored date or timestamp text in RFC 3339 form ("2023-05-17" gives
// "2023-05-17T00:00:00Z"); a text that is no point in time as it is.
std::string DateColumnText(std::string_view text);

}  // namespace motrek
