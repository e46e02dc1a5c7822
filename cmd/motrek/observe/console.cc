#include "cmd/motrek/observe/console.h"

#include <unistd.h>

#include <cerrno>

namespace motrek {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void WriteStderr(std::string_view text) { WriteAll(STDERR_FILENO, text); }

}  // namespace motrek
