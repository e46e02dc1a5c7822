#pragma once

#include <string>

namespace file {

// Takes an exclusive lock on the directory `dir` for the rest of the process, so that a
// second run on the same old database or the same target ends at once instead of writing
// the same files. SQLite's own locks (record locks on the database files) are not touched,
// and the system drops the lock however the process ends (sys::LockDirectory says how it is
// made on each system: on Windows by a file "motrek.lock" in it). A directory this process has
// locked already is not locked again. Throws sys::Failure "каталог %s занят другим запуском
// импорта; дождитесь его окончания" when another process holds it, or with the system's
// text when the directory cannot be opened or locked.
void LockRunDirectory(const std::string& dir);

}  // namespace file
