#include "pkg/sys/cpus.h"

#include <charconv>
#include <vector>

namespace sys {
namespace {

std::optional<int64_t> number(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Whole processors for `quota` microseconds of every `period`: rounded up, so that a quota of
// one and a half processors still gets two threads.
std::optional<int> processors(std::optional<int64_t> quota, std::optional<int64_t> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  int64_t n = (*quota + *period - 1) / *period;
  return static_cast<int>(std::min<int64_t>(n, 1 << 20));
}

// "/a/b" gives "/a/b", "/a", "/": the group and those above it.
std::vector<std::string> groupAndAbove(std::string path) {
  std::vector<std::string> paths;
  while (!path.empty() && path.back() == '/') path.pop_back();
  for (;;) {
    paths.push_back(path.empty() ? "/" : path);
    size_t slash = path.rfind('/');
    if (path.empty() || slash == std::string::npos) break;
    path.resize(slash);
  }
  return paths;
}

void keepLeast(std::optional<int>& least, std::optional<int> n) {
  if (n && (!least || *n < *least)) least = n;
}

}  // namespace

std::optional<int> CgroupCpuQuota(
    std::string_view membership,
    const std::function<std::optional<std::string>(const std::string&)>& read) {
  std::optional<int> least;
  while (!membership.empty()) {
    size_t end = membership.find('\n');
    std::string_view line = membership.substr(0, end);
    membership = end == std::string_view::npos ? std::string_view() : membership.substr(end + 1);
    // "hierarchy-ID:controllers:path"; version 2 has the ID 0 and no controllers.
    size_t first = line.find(':');
    size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string path(line.substr(second + 1));
    if (line.substr(0, first) == "0" && controllers.empty()) {
      for (const std::string& group : groupAndAbove(path)) {
        std::optional<std::string> max = read((group == "/" ? "" : group) + "/cpu.max");
        if (!max) continue;
        // "QUOTA PERIOD", the quota "max" when there is none.
        size_t space = max->find(' ');
        if (space == std::string::npos) continue;
        keepLeast(least, processors(number(std::string_view(*max).substr(0, space)),
                                    number(std::string_view(*max).substr(space + 1))));
      }
      continue;
    }
    bool cpu = false;
    for (std::string_view rest = controllers; !rest.empty();) {
      size_t comma = rest.find(',');
      if (rest.substr(0, comma) == "cpu") cpu = true;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    if (!cpu) continue;
    // Version 1 mounts each hierarchy under its controllers' names.
    std::string mount = "/" + std::string(controllers);
    for (const std::string& group : groupAndAbove(path)) {
      std::string dir = mount + (group == "/" ? "" : group);
      std::optional<std::string> quota = read(dir + "/cpu.cfs_quota_us");
      std::optional<std::string> period = read(dir + "/cpu.cfs_period_us");
      if (!quota || !period) continue;
      keepLeast(least, processors(number(*quota), number(*period)));
    }
  }
  return least;
}

}  // namespace sys
