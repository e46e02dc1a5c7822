/*
 * Estimates from sysconf, the soft resource limits and /proc how much memory the process may still
 * take. An absent limit is the largest int64_t, so std::min can combine limits directly.
 */
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "pkg/sys/memory.h"

namespace sys {
namespace {

constexpr int64_t kUnlimited = std::numeric_limits<int64_t>::max();

// A failed query counts as no limit, and a limit too large for int64_t is cut down to it.
int64_t softLimit(int resource) {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kUnlimited;
  return static_cast<int64_t>(std::min<rlim_t>(limit.rlim_cur, kUnlimited));
}

}  // namespace

int64_t AddressSpaceInUse() {
  std::FILE* file = std::fopen("/proc/self/statm", "r");
  if (file == nullptr) return 0;
  long long pages = 0;
  // The first number in statm is the process's whole virtual size, in pages.
  int read = std::fscanf(file, "%lld", &pages);
  std::fclose(file);
  return read == 1 ? pages * sysconf(_SC_PAGESIZE) : 0;
}

int64_t MemoryRoom() {
  int64_t room = kUnlimited;
  int64_t physical_pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  if (physical_pages > 0 && page > 0) room = physical_pages * page;
  int64_t limit = std::min(softLimit(RLIMIT_AS), softLimit(RLIMIT_DATA));
  // A process already past its limit gets 0, not a negative room. With a 4 GB limit and 1 GB in
  // use, at most 3 GB is left.
  if (limit != kUnlimited) room = std::min(room, std::max<int64_t>(limit - AddressSpaceInUse(), 0));
  return room;
}

int64_t ThreadOverhead() {
  // A stack as large as the limit (8 MB unless set otherwise), and the allocator's region of
  // 64 MB for each thread on 64-bit systems.
  constexpr int64_t kDefaultStack = int64_t{8} << 20;
  constexpr int64_t kArena = sizeof(void*) == 8 ? int64_t{64} << 20 : int64_t{1} << 20;
  int64_t stack = softLimit(RLIMIT_STACK);
  if (stack == kUnlimited) stack = kDefaultStack;
  return stack + kArena;
}

}  // namespace sys
