#include "pkg/sys/error.h"

#include <cstring>

namespace sys {

void FailErrno(std::string_view op, std::string_view path, int err) {
  Fail("%s %s: %s", op, path, std::strerror(err));
}

}  // namespace sys
