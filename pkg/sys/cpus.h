#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sys {

// The processors this process may run on at once: those its affinity lets it use, fewer when
// a control group's CPU quota allows less time than that (a container's or a service's
// limit, rounded up to whole processors); at least 1. One file per system says how the
// system tells it (cpus-posix.cc, cpus-win32.cc).
int UsableCpus();

// The whole processors that the CPU quota of the control group this process is in allows,
// none when no quota applies. `membership` is the text of /proc/self/cgroup; `read` gives
// the text of a file under /sys/fs/cgroup by its path below that directory, none when it
// cannot be read. The quota of the group and of each group above it counts, the smallest
// wins; both versions of control groups are read (version 2's "cpu.max", version 1's
// "cpu.cfs_quota_us" over "cpu.cfs_period_us").
std::optional<int> CgroupCpuQuota(
    std::string_view membership,
    const std::function<std::optional<std::string>(const std::string&)>& read);

}  // namespace sys
