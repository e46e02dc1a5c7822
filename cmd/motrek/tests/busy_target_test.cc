#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cmd/motrek/backup/target_lock.h"
#include "cmd/motrek/testing/pair.h"
#include "cmd/motrek/testing/tool.h"
#include "cmd/motrek/tests/fixture_test.h"
#include "pkg/db/sqlite.h"
#include "pkg/file/path.h"
#include "pkg/sys/error.h"
#include "pkg/sys/fault.h"
#include "pkg/sys/sha256.h"
#include "pkg/sys/testing/system.h"

namespace motrek {
namespace {

using Json = nlohmann::json;
using std::chrono::milliseconds;

// The application holding the target while it saves, for `hold`.
std::shared_ptr<testing::HeldTransaction> holdWriteTransaction(const std::string& path,
                                                               milliseconds hold) {
  return testing::HoldWriteTransaction(path, "CREATE TABLE held (a); DROP TABLE held",
                                       hold.count());
}

TEST(WaitForTargetTest, WaitsForTheApplicationOrGivesUp) {
  testing::TempDir dir;
  const std::string path = dir / "app.db";
  db::Conn(db::Conn::Open(path, db::Conn::Mode::kReadWrite)).Exec("CREATE TABLE t (a)");

  auto held = holdWriteTransaction(path, milliseconds(2500));
  std::string failure;
  try {
    WaitForTarget(path, milliseconds(1000));
  } catch (const sys::Failure& e) {
    failure = e.what();
  }
  EXPECT_EQ(failure, "база данных " + path +
                         " занята другой программой дольше 1 с; закройте \"Колеон\" и "
                         "запустите импорт снова");
  EXPECT_EQ(testing::ExitCodeOf(held), 0) << "the application's commit must work";

  auto released = holdWriteTransaction(path, milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  WaitForTarget(path, milliseconds(10000));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(200)) << "it did wait";
  EXPECT_EQ(testing::ExitCodeOf(released), 0);

  // Nothing holds it: no wait, and nothing is left held.
  WaitForTarget(path, milliseconds(0));
  db::Conn(db::Conn::Open(path, db::Conn::Mode::kReadWrite)).Exec("INSERT INTO t VALUES (1)");

  // What is not a wait is left to the opening, which reports it in its own words.
  testing::WriteFile(dir / "not.db", std::string(4096, 'x'));
  WaitForTarget(dir / "not.db", milliseconds(0));
  WaitForTarget(dir / "missing.db", milliseconds(0));
}

class BusyTargetRunTest : public testing::SamplePairTest {};

// The application holding the target while the import starts: the run waits for it and
// then imports, where it used to end at once on "database is locked".
TEST_F(BusyTargetRunTest, ImportWaitsForTheApplication) {
  ASSERT_NO_FATAL_FAILURE(makePair(3, 0));
  auto held = holdWriteTransaction(prog_ + "/user/app.db", milliseconds(1500));
  ToolResult r = motrek({"-ni"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Импорт данных закончен!"), std::string::npos) << r.out;
  EXPECT_EQ(testing::ExitCodeOf(held), 0);
}

// What the application does with the target while the import works: nothing, a write of its
// own kept open (BEGIN IMMEDIATE), or a read transaction kept open.
enum class Hold { kNone, kWrite, kRead };

// The application's connection to the target, holding it as `hold` says until Release.
class Application {
 public:
  Application(const std::string& path, Hold hold) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(db_);
      return;
    }
    const char* sql = hold == Hold::kWrite ? "BEGIN IMMEDIATE; CREATE TABLE held (a)"
                                           : "BEGIN; SELECT count(*) FROM storage";
    EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
  }
  ~Application() { Release(); }
  // Ends the transaction (a write leaves nothing behind) and closes the connection.
  void Release() {
    if (db_ == nullptr) return;
    EXPECT_EQ(sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

// The pair imported with -ni, then its attachments with -i by a build for tests, stopped at
// a test point (test_hooks.h) where the application takes hold of the target; what the
// target's storage and the run report hold is compared with the same import of a second
// pair that nothing held.
class BusyPhotosTest : public testing::SamplePairTest {
 protected:
  static constexpr int kVehicles = 3, kPhotos = 8;
  static constexpr char kWaiting[] = " занята другой программой: ждём её до ";

  void SetUp() override {
    if (!sys::fault::Built())
      GTEST_SKIP() << "places the hold at a test point of a build for tests";
    ASSERT_NO_FATAL_FAILURE(makePair(kVehicles, kPhotos));
    ToolResult made = testing::MakeSamplePair(MOTREK_SAMPLE_BINARY, base_prog_, base_old_,
                                              kVehicles, kPhotos, dir_.path());
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }

  // The target's storage rows, and the length and digest of every file of its storage
  // directory.
  static std::string storageOf(const std::string& prog) {
    std::string out;
    {
      db::Conn conn = db::Conn::Open(prog + "/user/app.db", db::Conn::Mode::kReadOnly);
      db::Rows rows = conn.Query(
          "SELECT id,tbl,col,iditem,name,size,mime,preview,unit,offset FROM storage ORDER BY id");
      while (rows.Next()) {
        for (int i = 0; i < rows.ColumnCount(); ++i) out += rows.Bytes(i) + "|";
        out += "\n";
      }
    }
    std::vector<std::string> files;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(prog + "/user/storage")) {
      if (entry.is_regular_file()) files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    for (const std::string& file : files) {
      std::string bytes = ReadFile(file);
      sys::Sha256 digest;
      digest.Update(bytes);
      out += file.substr(prog.size()) + ": " + std::to_string(bytes.size()) + " " + digest.Hex() +
             "\n";
    }
    return out;
  }

  static int64_t storageRows(const std::string& prog) {
    return std::stoll(db::Conn::Open(prog + "/user/app.db", db::Conn::Mode::kReadOnly)
                          .QueryValue("SELECT count(*) FROM storage"));
  }

  // `prog`'s target in write-ahead-log mode, as the application may leave it.
  static void useLog(const std::string& prog) {
    db::Conn::Open(prog + "/user/app.db", db::Conn::Mode::kReadWrite)
        .QueryValue("PRAGMA journal_mode=WAL");
  }

  // The tool on the pair with `args`, stopping at `point` (test_hooks.h), where the
  // application takes hold as `hold` says; it lets go once the run logs that it waits, or
  // never (`release` false). With `wait_ms` at 0 or above the run waits that long, and its
  // batches commit every four statements. Returns the exit code; the run's output is in out_.
  int heldRun(const std::vector<std::string>& args, const std::string& point, Hold hold,
              bool release, int64_t wait_ms = -1) {
    const std::string pause = dir_ / "pause";
    sys::testing::ChildOptions options;
    options.out = options.err = sys::testing::ChildStream::kFile;
    options.env = {{"MOTREK_FAULT_HOLD_AT", point}, {"MOTREK_FAULT_HOLD", pause}};
    if (wait_ms >= 0) {
      options.env.push_back({"MOTREK_FAULT_TARGET_WAIT_MS", std::to_string(wait_ms)});
      options.env.push_back({"MOTREK_FAULT_BATCH", "4"});
    }
    std::vector<std::string> all = {"-db", old_, "-o", prog_};
    all.insert(all.end(), args.begin(), args.end());
    sys::testing::Child run(MOTREK_BINARY, all, dir_.path(), options);
    EXPECT_EQ(testing::WaitForPause(pause, [&] { return run.Ended(); }), point);
    Application application(app_, hold);
    testing::Resume(pause);
    if (release) {
      EXPECT_TRUE(sys::testing::ActWhenOutputHolds(
          run, "База данных " + app_ + kWaiting, [] { return true; },
          [&] { application.Release(); }))
          << run.Output();
    }
    int code = run.Wait();
    out_ = run.Output() + run.Errors();
    return code;
  }

  Json report() { return Json::parse(ReadFile(dir_ / "motrek-report.json")); }

  // Spelt as the tool spells it, for the texts that name it.
  const std::string app_ = file::JoinPath(file::JoinPath(prog_, "user"), "app.db");
  const std::string base_prog_ = dir_ / "base";
  const std::string base_old_ = dir_ / "base.db";
  std::string out_;
};

// Where the application holds the target in a run of the photo transfer, and how: `what` says
// it, `log` puts the target in write-ahead-log mode, `point` is the run's test point.
struct HoldCase {
  const char* what;
  bool log;
  const char* point;
  Hold hold;
};

// The application holds the target at a moment of the photo transfer: at its first begin
// (a write of its own: with a rollback journal, or in write-ahead-log mode, where another
// writer used to end the import at once), or across its commit (a read). The transfer waits
// for it, and every attachment is stored as if nothing had held it: none is a failed photo.
TEST_F(BusyPhotosTest, TheTransferWaitsForTheApplication) {
  const HoldCase cases[] = {
      {"a write before the first transaction", false, "begin 1", Hold::kWrite},
      {"a read across the commit", false, "commit 1", Hold::kRead},
      {"a write-ahead-log writer before the first transaction", true, "begin 1", Hold::kWrite},
  };
  ToolResult base =
      testing::RunTool(MOTREK_BINARY, {"-db", base_old_, "-o", base_prog_, "-ni"}, dir_.path());
  ASSERT_EQ(base.exit_code, 0) << base.out;
  const std::string pristine = dir_ / "pristine";
  std::filesystem::copy(prog_, pristine, std::filesystem::copy_options::recursive);
  base = testing::RunTool(MOTREK_BINARY, {"-db", base_old_, "-o", base_prog_, "-i"}, dir_.path());
  ASSERT_EQ(base.exit_code, 0) << base.out;
  const Json expected = Json::parse(ReadFile(dir_ / "motrek-report.json"))["attachments"];
  ASSERT_GT(expected["photos"].get<int>(), 0);
  const std::string stored = storageOf(base_prog_);

  ToolResult records = motrek({"-ni"});
  ASSERT_EQ(records.exit_code, 0) << records.out;
  const std::string after_records = dir_ / "after-records";
  std::filesystem::copy(prog_, after_records, std::filesystem::copy_options::recursive);
  for (const HoldCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(prog_);
    std::filesystem::copy(after_records, prog_, std::filesystem::copy_options::recursive);
    if (c.log) useLog(prog_);
    EXPECT_EQ(heldRun({"-i"}, c.point, c.hold, true), 0) << out_;
    EXPECT_NE(out_.find("База данных " + app_ + kWaiting + "60 с"), std::string::npos) << out_;
    Json attachments = report()["attachments"];
    EXPECT_EQ(attachments["failed"], expected["failed"]) << "a busy target fails no photo";
    EXPECT_EQ(attachments["photos"], expected["photos"]);
    EXPECT_EQ(attachments["documents"], expected["documents"]);
    EXPECT_EQ(storageOf(prog_), stored);
  }
}

// The application keeps holding the target past the wait: the run fails (exit 1), naming the
// target, and what the report counts is what the target committed, nothing the database took
// back: a reader from the sixth attachment on lets the commit after the fourth through and
// keeps the one after the eighth out; a writer before the first transaction keeps all out.
// The -i the run then advises, with nothing holding the target, leaves the storage as one
// uninterrupted -i does.
TEST_F(BusyPhotosTest, PastTheWaitTheRunFailsCountingWhatTheTargetHolds) {
  const HoldCase cases[] = {
      {"a read from the sixth attachment on", false, "row 6 in 1", Hold::kRead},
      {"a write-ahead-log writer before the first transaction", true, "begin 1", Hold::kWrite},
  };
  ToolResult records = motrek({"-ni"});
  ASSERT_EQ(records.exit_code, 0) << records.out;
  const std::string after_records = dir_ / "after-records";
  std::filesystem::copy(prog_, after_records, std::filesystem::copy_options::recursive);
  const std::string clean = dir_ / "clean";
  std::filesystem::copy(prog_, clean, std::filesystem::copy_options::recursive);
  ToolResult whole = testing::RunTool(MOTREK_BINARY, {"-db", old_, "-o", clean, "-i"}, dir_.path());
  ASSERT_EQ(whole.exit_code, 0) << whole.out;
  const std::string stored = storageOf(clean);
  for (const HoldCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(prog_);
    std::filesystem::copy(after_records, prog_, std::filesystem::copy_options::recursive);
    if (c.log) useLog(prog_);
    int64_t before = storageRows(prog_);
    EXPECT_EQ(heldRun({"-i"}, c.point, c.hold, false, 300), 1) << out_;
    Json r = report();
    EXPECT_EQ(r["run"]["outcome"], "failed");
    EXPECT_EQ(r["run"]["failure"]["code"], "run.database_locked");
    EXPECT_NE(r["run"]["failure"]["message"].get<std::string>().find(app_), std::string::npos);
    Json attachments = r["attachments"];
    for (const Json& failed : attachments["failed"]) {
      EXPECT_EQ(failed["code"], "photo.truncated") << "the sample's broken JPEG alone";
    }
    EXPECT_EQ(attachments["photos"].get<int64_t>() + attachments["documents"].get<int64_t>(),
              storageRows(prog_) - before);
    EXPECT_TRUE(r["run"]["reconciliation_sound"].get<bool>()) << r["reconciliation"].dump();
    if (c.hold == Hold::kRead) {
      EXPECT_GT(storageRows(prog_), before) << "the first commit is kept";
      EXPECT_FALSE(r["run"]["failure"]["rolled_back"].empty()) << "the second is taken back";
    } else {
      EXPECT_EQ(storageRows(prog_), before);
    }
    ToolResult resumed = motrek({"-i"});
    EXPECT_EQ(resumed.exit_code, 0) << resumed.out;
    EXPECT_EQ(storageOf(prog_), stored);
  }
}

}  // namespace
}  // namespace motrek
