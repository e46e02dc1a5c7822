#pragma once

#include <string>

namespace file {

// Takes an exclusive lock on the directory `dir` for the rest of the process, so that a
// second run on the same old database or the same target ends at once instead of writing
// the same files. The lock is an flock on a read-only descriptor of the directory itself:
// no file is made, SQLite's own locks (record locks on the database files) are not touched,
// and the system drops it however the process ends. A directory this process has locked
// already is not locked again. Throws sys::Failure "каталог %s занят другим запуском
// импорта; дождитесь его окончания" when another process holds it, or with the system's
// text when the directory cannot be opened or locked.
void LockDirectory(const std::string& dir);

}  // namespace file
