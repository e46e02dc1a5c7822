#pragma once

#include <string>

namespace db {

// Opens the SQLite database at `path` (writable when `writable`) and reads its schema,
// which is when SQLite looks at a journal beside the file. Returns SQLite's extended result
// code, SQLITE_OK when the schema could be read, and sets `text` to the engine's words.
int ProbeOpen(const std::string& path, bool writable, std::string* text);

// Whether the database at `path` has a hot journal beside it that only a writable
// connection can roll back: a read-only open then fails with SQLITE_READONLY_ROLLBACK.
bool NeedsRollback(const std::string& path);

}  // namespace db
