#pragma once

#include <string>

namespace motrek::testing {

// Leaves a real hot journal beside the SQLite database at `path`, as a program that crashed
// in the middle of a write does: a child process opens the database with a tiny page cache,
// runs `sql` inside a transaction (large enough that SQLite spills changed pages into the
// database file and journals the originals) and is killed before it commits. Throws
// std::runtime_error when no journal is left behind.
void KillWriterMidTransaction(const std::string& path, const std::string& sql);

}  // namespace motrek::testing
