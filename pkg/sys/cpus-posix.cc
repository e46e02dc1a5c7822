// The processors a process may use, as Linux tells it: the affinity mask (taskset, a
// container's cpuset) and the control group's CPU quota.
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "pkg/sys/cpus.h"

namespace sys {
namespace {

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// The processors of the affinity mask; the machine's when the mask cannot be read (a mask
// larger than the set asked for is read again with a larger set).
int affinity() {
  for (int size = 1024; size <= (1 << 16); size *= 4) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (set == nullptr) break;
    size_t bytes = CPU_ALLOC_SIZE(size);
    CPU_ZERO_S(bytes, set);
    int got = sched_getaffinity(0, bytes, set);
    int count = got == 0 ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (got == 0) return count;
    if (errno != EINVAL) break;
  }
  return static_cast<int>(std::thread::hardware_concurrency());
}

}  // namespace

int UsableCpus() {
  int cpus = affinity();
  if (std::optional<std::string> membership = readFile("/proc/self/cgroup")) {
    std::optional<int> quota = CgroupCpuQuota(
        *membership, [](const std::string& path) { return readFile("/sys/fs/cgroup" + path); });
    if (quota && (cpus < 1 || *quota < cpus)) cpus = *quota;
  }
  return std::max(cpus, 1);
}

}  // namespace sys
