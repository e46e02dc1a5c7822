/*
 * Turns a refused directory lock into a failure naming the directory.
 */
#include "pkg/file/dirlock.h"

#include "pkg/sys/error.h"
#include "pkg/sys/os.h"

namespace file {

void LockRunDirectory(const std::string& dir) {
  // Exceptions from this call pass through unreworded.
  if (!sys::LockDirectory(dir)) {
    sys::Fail("каталог %s занят другим запуском импорта; дождитесь его окончания", dir);
  }
}

}  // namespace file
