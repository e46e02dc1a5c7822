#include "cmd/motrek/observe/earlier_runs.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/motrek/observe/report_file.h"
#include "pkg/file/path.h"
#include "pkg/sys/error.h"
#include "pkg/sys/format.h"
#include "pkg/sys/os.h"

namespace motrek {
namespace {

constexpr char kLogName[] = "motrek.log";

// One kind of kept file: "<prefix><time><suffix>".
struct Kind {
  std::string_view prefix, suffix;
};
constexpr Kind kLog{"motrek-", ".log"};
constexpr Kind kReport{"motrek-report-", ".json"};

std::string stampOf(std::time_t when) {
  std::tm utc = sys::UtcTime(when);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &utc);
  return buf;
}

// The first free name for a file of `kind` changed at `when`. "_" sorts after "." so that a
// second file of the same second sorts after the first.
std::string keptPath(const std::string& dir, const Kind& kind, std::time_t when) {
  std::string stamp = stampOf(when);
  for (int n = 1;; ++n) {
    std::string name = std::string(kind.prefix) + stamp +
                       (n == 1 ? "" : sys::Sprintf("_%s%d", n < 10 ? "0" : "", n)) +
                       std::string(kind.suffix);
    std::string path = file::JoinPath(dir, name);
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(sys::FsPath(path), error))) {
      return path;
    }
  }
}

void keep(const std::string& from, const std::string& to) {
  std::error_code error;
  std::filesystem::rename(sys::FsPath(from), sys::FsPath(to), error);
  if (error) {
    sys::Fail("не удалось сохранить %s прошлого запуска как %s: %s; файл оставлен как был", from,
              to, error.message());
  }
}

// When the file at `path` was last changed; the present time when that cannot be read.
std::time_t changedAt(const std::string& path) {
  std::error_code error;
  auto when = std::filesystem::last_write_time(sys::FsPath(path), error);
  if (error) return std::time(nullptr);
  return std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(
          std::chrono::file_clock::to_sys(when)));
}

// Whether `path` is a regular file, a link not followed.
bool isPlainFile(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(
      std::filesystem::symlink_status(sys::FsPath(path), error));
}

// Removes the oldest kept files of `kind` beyond the newest `count`. Only names this tool
// gives are touched; a file that cannot be removed stays, which costs only room.
void prune(const std::string& dir, const Kind& kind, int count) {
  std::regex pattern(std::string(kind.prefix) + "[0-9]{8}T[0-9]{6}Z(_[0-9]+)?" +
                     std::regex_replace(std::string(kind.suffix), std::regex("\\."), "\\."));
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(sys::FsPath(dir), error), end; !error && it != end;
       it.increment(error)) {
    std::string name = sys::Utf8Path(it->path().filename());
    if (std::regex_match(name, pattern)) names.push_back(name);
  }
  // By time, and within one second by the number after it ("_10" after "_09").
  auto key = [](const std::string& name) {
    size_t z = name.find('Z');
    int n = name[z + 1] == '_' ? std::atoi(name.c_str() + z + 2) : 1;
    return std::pair(name.substr(0, z), n);
  };
  std::sort(names.begin(), names.end(),
            [&](const std::string& a, const std::string& b) { return key(a) < key(b); });
  for (size_t k = 0; k + count < names.size(); ++k) {
    std::filesystem::remove(sys::FsPath(file::JoinPath(dir, names[k])), error);
  }
}

}  // namespace

int KeepEarlierRun(const std::string& dir, int log_fd, int count) {
  std::string log_path = file::JoinPath(dir, kLogName);
  std::error_code error;
  auto size = std::filesystem::file_size(sys::FsPath(log_path), error);
  if (!error && size > 0) {
    // Closed before it is moved aside: some systems move no file that is open.
    std::string kept = keptPath(dir, kLog, changedAt(log_path));
    sys::CloseDescriptor(log_fd);
    keep(log_path, kept);
    log_fd = sys::OpenForWritingNoFollow(log_path, 0666);
  }
  sys::TruncateDescriptor(log_fd, 0, log_path);
  std::string report_path = file::JoinPath(dir, report::kReportName);
  if (isPlainFile(report_path)) keep(report_path, keptPath(dir, kReport, changedAt(report_path)));
  prune(dir, kLog, count);
  prune(dir, kReport, count);
  return log_fd;
}

}  // namespace motrek
