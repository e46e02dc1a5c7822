/*
 * Words a system failure from strerror, keeping the number and path beside the text.
 */
#include "pkg/sys/error.h"

#include <cstring>

namespace sys {

void FailErrno(std::string_view op, std::string_view path, int err) {
  throw SystemFailure(Sprintf("%s %s: %s", op, path, std::strerror(err)), err, std::string(path));
}

}  // namespace sys
