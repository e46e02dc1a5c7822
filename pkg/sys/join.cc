/*
 * Puts the separator before each part but the first, so no parts give "".
 */
#include "pkg/sys/join.h"

namespace sys {

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace sys
