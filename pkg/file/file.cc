/*
 * Makes directories through sys::MakeDir, whose result is dropped here.
 */
#include "pkg/file/file.h"

#include "pkg/sys/os.h"

namespace file {

void CreateDir(const std::string& path) { sys::MakeDir(path); }

}  // namespace file
