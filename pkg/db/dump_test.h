#pragma once

#include <string>

#include "pkg/db/sqlite.h"

namespace db {

// Renders every row of a query as "a|b;c|d" so a test is one comparison.
inline std::string Dump(Conn& conn, const std::string& sql) {
  std::string out;
  Rows rows = conn.Query(sql);
  while (rows.Next()) {
    if (!out.empty()) out += ';';
    for (int i = 0; i < rows.ColumnCount(); ++i) out += (i ? "|" : "") + rows.Bytes(i);
  }
  return out;
}

}  // namespace db
