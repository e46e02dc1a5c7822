#include "pkg/sys/cpus.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>

namespace sys {
namespace {

// Control groups as the files of a container or a service manager leave them: the quota of
// the group or of any group above it, the smallest of all, rounded up to whole processors.
TEST(CgroupCpuQuotaTest, QuotaOfTheGroupAndThoseAbove) {
  using Files = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::string membership;
    Files files;
    std::optional<int> want;
  } cases[] = {
      {"v2 no quota",
       "0::/user.slice/session.scope\n",
       {{"/user.slice/session.scope/cpu.max", "max 100000\n"}},
       std::nullopt},
      {"v2 two processors", "0::/app\n", {{"/app/cpu.max", "200000 100000\n"}}, 2},
      {"v2 one and a half is two", "0::/app\n", {{"/app/cpu.max", "150000 100000\n"}}, 2},
      {"v2 under one is one", "0::/app\n", {{"/app/cpu.max", "5000 100000\n"}}, 1},
      {"v2 the parent's is smaller",
       "0::/a/b\n",
       {{"/a/b/cpu.max", "400000 100000"}, {"/a/cpu.max", "100000 100000"}},
       1},
      {"v2 the root of a container's namespace", "0::/\n", {{"/cpu.max", "300000 100000\n"}}, 3},
      {"v2 a file that is not there", "0::/gone\n", {}, std::nullopt},
      {"v2 a broken file", "0::/x\n", {{"/x/cpu.max", "lots\n"}}, std::nullopt},
      {"v1 cpu with cpuacct",
       "12:memory:/docker/c\n4:cpu,cpuacct:/docker/c\n",
       {{"/cpu,cpuacct/docker/c/cpu.cfs_quota_us", "250000\n"},
        {"/cpu,cpuacct/docker/c/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1 no quota is -1",
       "4:cpu,cpuacct:/\n",
       {{"/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"}, {"/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"v1 cpuacct alone is no cpu controller",
       "4:cpuacct:/c\n",
       {{"/cpuacct/c/cpu.cfs_quota_us", "100000"}, {"/cpuacct/c/cpu.cfs_period_us", "100000"}},
       std::nullopt},
      {"hybrid: the smaller of both",
       "0::/a\n3:cpu:/a\n",
       {{"/a/cpu.max", "400000 100000"},
        {"/cpu/a/cpu.cfs_quota_us", "200000"},
        {"/cpu/a/cpu.cfs_period_us", "100000"}},
       2},
      {"no membership", "", {}, std::nullopt},
      {"a line without fields", "garbage\n", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<int> got =
        CgroupCpuQuota(c.membership, [&](const std::string& path) -> std::optional<std::string> {
          auto it = c.files.find(path);
          if (it == c.files.end()) return std::nullopt;
          return it->second;
        });
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(UsableCpusTest, AtLeastOneAndNoMoreThanTheMachine) {
  int cpus = UsableCpus();
  EXPECT_GE(cpus, 1);
  unsigned machine = std::thread::hardware_concurrency();
  if (machine > 0) {
    EXPECT_LE(cpus, static_cast<int>(machine));
  }
}

}  // namespace
}  // namespace sys
