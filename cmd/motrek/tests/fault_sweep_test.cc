// Every point at which a small import touches a file, tried: a run killed there, or failing
// there on a full or a failing disk, and then finished as the tool's own advice in its
// report says, ends exactly as an uninterrupted run does. The import has photos and
// documents enough to close a storage unit, and a target whose storage holds the
// application's own files (a unit numbered by text, rows with NULL lengths, a deleted file
// kept, a tail no row points at). Three ways to run it: a first run with -b, -i after -ni,
// and a -b rehearsal repeating a finished -b run.
//
// The points that tell the states of a run apart are tried (FaultSweepTest::tried says
// which): natively all of them with each fault, under the sanitizers and on Windows, whose
// runs are slower, a fixed fourth, so that the suite keeps within its time.
// MOTREK_SWEEP_ONLY=KIND:N tries one point alone and keeps its directory, to look into it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cmd/motrek/testing/tool.h"
#include "cmd/motrek/tests/application_files_test.h"
#include "cmd/motrek/tests/fixture_test.h"
#include "pkg/db/sqlite.h"
#include "pkg/file/path.h"
#include "pkg/sys/cp1251.h"
#include "pkg/sys/fault.h"
#include "pkg/sys/os.h"

namespace motrek {
namespace {

constexpr bool kEveryPoint = MOTREK_SWEEP_EVERY_POINT;  // else a subset
// Batches commit after this many statements and never for their age: the points of a run do
// not depend on the machine's speed.
const std::pair<std::string, std::string> kBatch = {"MOTREK_FAULT_BATCH", "48"};

enum class Scenario { kFirstWithBackup, kPhotosAfterRecords, kRehearsal };
enum class Action { kKill, kNoSpace, kIoError };

struct Sweep {
  Scenario scenario;
  Action action;
};

// The scenarios under their names in the tests' names, and the faults under their names in
// a fault plan (pkg/sys/fault.h); every fault is tried in every scenario.
const std::pair<Scenario, std::string> kScenarios[] = {
    {Scenario::kFirstWithBackup, "FirstRunWithBackup"},
    {Scenario::kPhotosAfterRecords, "PhotosAfterRecords"},
    {Scenario::kRehearsal, "Rehearsal"},
};
const std::pair<Action, std::string> kActions[] = {
    {Action::kKill, "kill"},
    {Action::kNoSpace, "enospc"},
    {Action::kIoError, "eio"},
};

template <typename Enum, size_t N>
std::string nameIn(const std::pair<Enum, std::string> (&names)[N], Enum value) {
  for (const auto& [e, name] : names) {
    if (e == value) return name;
  }
  return "";
}
std::string nameOf(Scenario s) { return nameIn(kScenarios, s); }
std::string planOf(Action a) { return nameIn(kActions, a); }

std::vector<Sweep> allSweeps() {
  std::vector<Sweep> out;
  for (const auto& scenario : kScenarios) {
    for (const auto& action : kActions) out.push_back({scenario.first, action.first});
  }
  return out;
}

struct Point {
  std::string kind;
  int64_t n = 0;
  std::string path;
};

// The words of a command as the tool shows it (sys::ConsoleWord): plain, or quoted in single
// quotes (POSIX, "'\''" for a quote) or double quotes (Windows).
std::vector<std::string> splitCommand(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == ' ') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else if (c == '\'' && sys::IsPosix()) {
      in_word = true;
      size_t end = line.find('\'', i + 1);
      word += line.substr(i + 1, end - i - 1);
      i = end;
      if (line.compare(i, 4, "'\\''") == 0) {
        word += '\'';
        i += 3;
      }
    } else if (c == '"' && !sys::IsPosix()) {
      in_word = true;
      size_t end = line.find('"', i + 1);
      word += line.substr(i + 1, end - i - 1);
      i = end;
    } else {
      in_word = true;
      word += c;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

// The first line where `got` differs from `want`, both shown; "" when they are equal.
std::string firstDifference(const std::string& got, const std::string& want) {
  std::istringstream g(got), w(want);
  std::string a, b, table;
  for (;;) {
    bool more_g = static_cast<bool>(std::getline(g, a)),
         more_w = static_cast<bool>(std::getline(w, b));
    if (!more_g && !more_w) return "";
    if (!more_w) b = "(the end)";
    if (!more_g) a = "(the end)";
    if (a != b) return "in " + table + ": got " + a.substr(0, 300) + "\n  want " + b.substr(0, 300);
    if (a.starts_with("[")) table = a;
  }
}

// KNOWN FAILURES: points where the end state is known not to be an uninterrupted run's yet.
// A failure there is printed as "KNOWN FAILURE" with what went wrong and not counted, a pass
// as "passes now"; remove a case once all of its points pass. "" for every other point, which
// must pass. None is known now.
std::string knownFailure(Action /*action*/, const std::string& /*kind*/,
                         const std::string& /*path*/) {
  return "";
}

class FaultSweepTest : public ::testing::TestWithParam<Sweep> {
 protected:
  void SetUp() override {
    if (!sys::fault::Built()) GTEST_SKIP() << "a build without fault injection";
    makeFixture();
  }

  std::string work(const std::string& name) const { return file::JoinPath(work_, name); }
  std::string app() const { return work("prog/user/app.db"); }
  std::string storage() const { return work("prog/user/storage"); }
  std::string unitFile(int64_t n) const {
    return file::JoinPath(file::JoinPath(storage(), std::to_string(n / 1000 + 1)),
                          std::to_string(n) + ".unit");
  }

  ToolResult run(const std::vector<std::string>& more,
                 std::vector<std::pair<std::string, std::string>> env = {}) {
    std::vector<std::string> all = {"-db", work("avto.db"), "-o", work("prog")};
    all.insert(all.end(), more.begin(), more.end());
    env.push_back(kBatch);
    return testing::RunToolWith(kTool, all, dir_.path(), env);
  }

  // The sample pair with three documents of 5.5 MB beside its photos, so that the import
  // closes a unit of the storage (past 16,000,000 bytes), and the application's own files in
  // the storage; then made ready for the scenario, and kept aside as it is.
  void makeFixture() {
    ToolResult made = testing::MakeSamplePair(MOTREK_SAMPLE_BINARY, work("prog"), work("avto.db"),
                                              4, 12, dir_.path());
    ASSERT_EQ(made.exit_code, 0) << made.err;
    {
      db::Conn photos = db::Conn::Open(work("avto.photo"), db::Conn::Mode::kReadWrite);
      std::string owner = photos.QueryValue("SELECT min(idcars) FROM cars_ph");
      uint32_t random = 1;
      for (int i = 1; i <= 3; ++i) {
        std::string data = "%PDF-1.4\n";
        while (data.size() < 5500000) {
          random = random * 1103515245 + 12345;
          data += static_cast<char>(random >> 24);
        }
        // Texts in the old program's code page, as it stores them.
        photos.Exec(
            "INSERT INTO cars_ph (changed, name, srcfile, idcars, data) VALUES (?, ?, ?, ?,"
            " CAST(? AS BLOB))",
            {db::Value("2020-01-0" + std::to_string(i) + " 10:00:00"),
             db::Value(sys::EncodeUTF8ToWindows1251("Скан " + std::to_string(i))),
             db::Value(
                 sys::EncodeUTF8ToWindows1251("C:\\Документы\\скан-" + std::to_string(i) + ".pdf")),
             db::Value(std::stoll(owner)), db::Value(data)});
      }
    }
    WriteApplicationFiles(app(), storage(), unitFile(40), application_);
    switch (GetParam().scenario) {
      case Scenario::kFirstWithBackup:
        break;
      case Scenario::kPhotosAfterRecords: {
        ToolResult r = run({"-ni"});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        break;
      }
      case Scenario::kRehearsal: {
        ToolResult r = run({"-b"});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        break;
      }
    }
    fs::copy(sys::FsPath(work_), sys::FsPath(pristine_), fs::copy_options::recursive);
  }

  // The work directory as the fixture left it.
  void reset() {
    fs::remove_all(sys::FsPath(work_));
    fs::copy(sys::FsPath(pristine_), sys::FsPath(work_), fs::copy_options::recursive);
    // The earlier run's report is no advice for this one: a run killed before it writes its
    // own leaves none.
    fs::remove(sys::FsPath(work("motrek-report.json")));
  }

  std::vector<std::string> faultedArgs() const {
    return GetParam().scenario == Scenario::kPhotosAfterRecords ? std::vector<std::string>{"-i"}
                                                                : std::vector<std::string>{"-b"};
  }

  // What a run leaves, to compare: every table of the target, each row as text (the time a
  // file was stored at left out); every file of the storage with its bytes; the codes file.
  std::string state() const {
    std::ostringstream out;
    out << DumpTables(app(), {kStoringTime});
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(sys::FsPath(storage()))) {
      if (!e.is_regular_file()) continue;
      files[sys::Utf8Path(e.path().lexically_relative(sys::FsPath(storage())))] =
          ReadFile(sys::Utf8Path(e.path()));
    }
    for (const auto& [name, bytes] : files) {
      out << name << " " << bytes.size() << " " << std::hash<std::string>()(bytes) << "\n";
    }
    out << "codes.json " << ReadFile(work("codes.json")) << "\n";
    return out.str();
  }

  // The tool's own temporary files ("NAME.motrek-XXXXXX") beside the target and the old
  // database.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> out;
    for (const std::string& dir : {work_, work("prog/user")}) {
      for (const auto& e : fs::directory_iterator(sys::FsPath(dir))) {
        std::string name = sys::Utf8Path(e.path().filename());
        if (name.find(".motrek-") != std::string::npos) out.push_back(name);
      }
    }
    return out;
  }

  // Checks the uninterrupted run's own end state: the application's bytes intact, and no
  // byte of a unit the import wrote that no row points at.
  void checkReference() {
    EXPECT_EQ(ReadFile(unitFile(40)).substr(0, application_.size()), application_);
    EXPECT_EQ(ReadFile(file::JoinPath(file::DirPath(unitFile(40)), "45")), "deleted, kept");
    db::Conn conn = db::Conn::Open(app(), db::Conn::Mode::kReadOnly);
    db::Rows units = conn.Query(
        "SELECT CAST(unit AS INTEGER), max(offset+size+coalesce(preview,0)), count(*) FROM"
        " storage WHERE id>45 GROUP BY 1");
    int closed = 0;
    while (units.Next()) {
      int64_t n = units.Int(0), end = units.Int(1);
      int64_t length = static_cast<int64_t>(ReadFile(unitFile(n)).size());
      if (n == 40) {
        EXPECT_GE(length, end);
      } else {
        EXPECT_EQ(length, end) << "unit " << n;
      }
      if (length > 16000000) ++closed;
    }
    EXPECT_GE(closed, 1) << "the fixture closes no unit";
  }

  // The points of the faulted run, from an uninterrupted one's trace.
  std::vector<Point> points(const std::string& trace) const {
    std::vector<Point> out;
    std::istringstream in(ReadFile(trace));
    std::string line;
    while (std::getline(in, line)) {
      Point p;
      size_t a = line.find(' '), b = line.find(' ', a + 1);
      p.kind = line.substr(0, a);
      p.n = std::stoll(line.substr(a + 1, b - a - 1));
      p.path = line.substr(b + 1);
      out.push_back(p);
    }
    return out;
  }

  // The points tried, of `all` for `action`. Every point of the tool's own files (the
  // storage, the records of imports, the backup, the reports, the codes file), but for a kill
  // no sync: the system keeps what a killed process wrote, synced or not (only a power loss
  // tells them apart). Of the databases' points, those that tell their transactions apart:
  // a transaction is atomic, so a kill anywhere inside one leaves, after the engine's
  // recovery, what a kill as its journal is created does; a failure, what a failure there,
  // at its first page written to the database, or as its journal is removed does. Every
  // transaction so; of the reports' points (no part of the end state) every fourth. No
  // lock: a kill there leaves what a kill at the next point does, and a lock refused is
  // another program's, which the tests of busy targets place. Natively all of those; under
  // the sanitizers and on Windows every fourth, from an offset of each fault's own, so that
  // the three faults meet different points.
  static std::vector<Point> tried(const std::vector<Point>& all, Action action) {
    auto database = [](const std::string& path) {
      return path.ends_with(".db") || path.ends_with("-journal") || path.ends_with("-wal") ||
             path.ends_with(".photo") || path.find(".db.motrek-") != std::string::npos;
    };
    std::vector<Point> out;
    int64_t reports = 0;
    bool first_page = false;
    for (size_t i = 0; i < all.size(); ++i) {
      const Point& p = all[i];
      bool journal = p.path.ends_with("-journal");
      if (journal && p.kind == "create") first_page = true;
      if (p.kind == "lock") continue;
      if (!database(p.path)) {
        if (p.path.find("motrek-report") != std::string::npos && ++reports % 4 != 1) continue;
        if (p.kind != "sync" || action != Action::kKill) out.push_back(p);
        continue;
      }
      if (journal && p.kind == "create") {
        out.push_back(p);
      } else if (action != Action::kKill && journal && p.kind == "remove") {
        out.push_back(p);
      } else if (action != Action::kKill && p.kind == "write" && !journal && first_page) {
        out.push_back(p);
        first_page = false;
      }
    }
    if (kEveryPoint) return out;
    std::vector<Point> shared;
    for (size_t i = static_cast<size_t>(action); i < out.size(); i += 4) {
      shared.push_back(out[i]);
    }
    return shared;
  }

  // Follows the advice of the run's report until a run ends well; returns what went wrong,
  // or "".
  std::string finish(const ToolResult& faulted) {
    ToolResult last = faulted;
    for (int step = 0; step < 3; ++step) {
      std::string report_path = work("motrek-report.json");
      std::string next;
      if (fs::exists(sys::FsPath(report_path))) {
        nlohmann::json report = nlohmann::json::parse(ReadFile(report_path));
        if (report["run"]["outcome"] == "completed" && last.exit_code == 0) return "";
        next = report["run"]["next_step"].get<std::string>();
      } else if (last.exit_code == 0) {
        return "";
      }
      std::vector<std::string> args;
      if (next.empty()) {
        // Killed before its report began: nothing of it shows, and the same command is run.
        args = {"-db", work("avto.db"), "-o", work("prog")};
        for (const std::string& a : faultedArgs()) args.push_back(a);
      } else if (size_t at = next.find(":\n  "); at == std::string::npos) {
        // A run that could not write its end (a kill) words its advice without its facts.
        args = {"-db", work("avto.db"), "-o", work("prog")};
        if (next.find("ключом -i") != std::string::npos) {
          args.push_back("-i");
        } else if (next.find("снова с ключом -b") != std::string::npos) {
          args.push_back("-b");
        } else if (next.find("Запустите ту же команду снова") != std::string::npos) {
          for (const std::string& a : faultedArgs()) args.push_back(a);
        } else {
          return "advice without a command: " + next;
        }
      } else {
        size_t end = next.find('\n', at + 4);
        std::vector<std::string> words =
            splitCommand(next.substr(at + 4, end == std::string::npos ? end : end - at - 4));
        if (words.size() < 2) return "advice without a command: " + next;
        args.assign(words.begin() + 1, words.end());
      }
      last = testing::RunToolWith(kTool, args, dir_.path(), {kBatch});
    }
    return last.exit_code == 0 ? "" : "the advised runs did not end well:\n" + last.out;
  }

  testing::TempDir dir_;
  const std::string work_ = dir_ / "work";
  const std::string pristine_ = dir_ / "pristine";
  const std::string application_ =
      std::string(100, 'A') + std::string(20, 'B') + std::string(40, 'T');
};

TEST_P(FaultSweepTest, EveryPointEndsAsAnUninterruptedRunAfterTheAdvice) {
  const Sweep sweep = GetParam();
  const std::string trace = dir_ / "trace";
  reset();
  ToolResult clean = run(faultedArgs(), {{"MOTREK_FAULT_TRACE", trace}});
  ASSERT_EQ(clean.exit_code, 0) << clean.out << clean.err;
  checkReference();
  const std::string want = state();
  std::vector<Point> all = points(trace);
  int64_t tried_points = 0;
  std::map<std::string, int64_t> by_kind;
  // MOTREK_SWEEP_ONLY=KIND:N tries that point alone, to look into it.
  const char* only = std::getenv("MOTREK_SWEEP_ONLY");
  for (const Point& p : tried(all, sweep.action)) {
    if (only != nullptr && p.kind + ":" + std::to_string(p.n) != only) continue;
    ++tried_points;
    ++by_kind[p.kind];
    const std::string where = p.kind + " " + std::to_string(p.n) + " (" + p.path + ")";
    reset();
    ToolResult faulted =
        run(faultedArgs(),
            {{"MOTREK_FAULT", p.kind + ":" + std::to_string(p.n) + ":" + planOf(sweep.action)}});
    std::string problem;
    if (sweep.action == Action::kKill && faulted.exit_code != -1) {
      problem = "the kill did not come";
    }
    if (problem.empty()) problem = finish(faulted);
    if (problem.empty()) problem = firstDifference(state(), want);
    if (problem.empty() && !temporaries().empty()) problem = "left " + temporaries()[0];
    if (only != nullptr && !problem.empty()) {
      WriteFile(dir_ / "got", state());
      WriteFile(dir_ / "want", want);
      std::printf("%s: %s\nkept in %s\n", where.c_str(), problem.c_str(), dir_.path().c_str());
      std::exit(1);  // the directory stays, to look into
    }
    const std::string name = nameOf(sweep.scenario) + " " + planOf(sweep.action) + " " + p.kind +
                             ":" + std::to_string(p.n);
    if (std::string known = knownFailure(sweep.action, p.kind, p.path); !known.empty()) {
      std::printf("KNOWN FAILURE (%s) %s %s: %s\n", known.c_str(), name.c_str(), p.path.c_str(),
                  problem.empty() ? "passes now" : problem.substr(0, 200).c_str());
      continue;
    }
    EXPECT_EQ(problem, "") << name << " (" << p.path << ")";
  }
  std::string kinds;
  for (const auto& [kind, n] : by_kind) kinds += " " + kind + " " + std::to_string(n);
  std::printf("%s, %s: %lld of %zu points tried:%s\n", nameOf(sweep.scenario).c_str(),
              planOf(sweep.action).c_str(), static_cast<long long>(tried_points), all.size(),
              kinds.c_str());
}

INSTANTIATE_TEST_SUITE_P(Sweeps, FaultSweepTest, ::testing::ValuesIn(allSweeps()),
                         [](const ::testing::TestParamInfo<Sweep>& info) {
                           return nameOf(info.param.scenario) + "_" + planOf(info.param.action);
                         });

}  // namespace
}  // namespace motrek
