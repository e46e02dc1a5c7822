#include "cmd/motrek/run/target_facts.h"

#include <chrono>
#include <filesystem>
#include <fstream>

#include "pkg/db/sqlite.h"
#include "pkg/file/path.h"
#include "pkg/sys/os.h"

namespace motrek {
namespace {

// A file's length, its time of change to the nanosecond where the system keeps it, and its
// first 100 bytes (SQLite's header, whose change counter every commit in rollback mode
// moves); "-" for a file that does not exist.
std::string fileStamp(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::path p = sys::FsPath(path);
  auto size = fs::file_size(p, error);
  if (error) return "-";
  auto time = fs::last_write_time(p, error);
  std::string stamp =
      std::to_string(size) + ":" + std::to_string(time.time_since_epoch().count()) + ":";
  std::ifstream in(p, std::ios::binary);
  char header[100] = {};
  in.read(header, sizeof header);
  stamp.append(header, static_cast<size_t>(in.gcount()));
  return stamp;
}

}  // namespace

TargetMeasure MeasureTarget(const std::string& path) {
  TargetMeasure m;
  if (path.empty() || !file::Exists(path)) return m;
  try {
    m.file = fileStamp(path) + "|" + fileStamp(path + "-wal");
    // A target another program holds is not waited for: the measure is then not taken, and
    // the end of a run is never held up by it.
    db::Conn conn = db::Conn::Open(path, db::Conn::Mode::kReadOnly, db::Conn::ReadAs::kPlain,
                                   {.pause = [](int) { return false; }, .end = nullptr});
    // One read transaction: every count of the same moment.
    conn.Begin();
    std::vector<std::string> tables;
    db::Rows rows = conn.Query(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
    while (rows.Next()) tables.push_back(rows.Bytes(0));
    for (const std::string& table : tables) {
      std::string quoted = "\"";
      for (char c : table) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
      m.rows[table] = std::stoll(conn.QueryValue("SELECT count(*) FROM " + quoted + "\""));
    }
    m.taken = true;
  } catch (const std::exception&) {
    m = TargetMeasure{};
  }
  return m;
}

bool SameFile(const TargetMeasure& before, const TargetMeasure& after) {
  return before.taken && after.taken && before.file == after.file;
}

std::vector<std::pair<std::string, int64_t>> RowsChanged(const TargetMeasure& before,
                                                         const TargetMeasure& after) {
  std::vector<std::pair<std::string, int64_t>> out;
  for (const auto& [table, rows] : after.rows) {
    auto was = before.rows.find(table);
    int64_t change = rows - (was == before.rows.end() ? 0 : was->second);
    if (change != 0) out.emplace_back(table, change);
  }
  for (const auto& [table, rows] : before.rows) {
    if (after.rows.count(table) == 0 && rows != 0) out.emplace_back(table, -rows);
  }
  return out;
}

}  // namespace motrek
