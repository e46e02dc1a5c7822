#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "cmd/motrek/target_lock.h"
#include "cmd/motrek/testing/pair.h"
#include "cmd/motrek/testing/tool.h"
#include "pkg/db/sqlite.h"
#include "pkg/sys/error.h"

namespace motrek {
namespace {

using std::chrono::milliseconds;
using testing::ToolResult;

// A child process that holds a write transaction on the database at `path`, as the
// application does while it saves, and commits after `hold`; returns its pid once the
// transaction is open. It exits 0 when its commit worked.
pid_t holdWriteTransaction(const std::string& path, milliseconds hold) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, "BEGIN IMMEDIATE; CREATE TABLE held (a); DROP TABLE held", nullptr,
                     nullptr, nullptr) != SQLITE_OK) {
      _exit(2);
    }
    char one = 1;
    if (write(ready[1], &one, 1) != 1) _exit(3);
    usleep(static_cast<useconds_t>(hold.count() * 1000));
    sqlite3_busy_timeout(db, 10000);
    _exit(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : 4);
  }
  close(ready[1]);
  char one = 0;
  EXPECT_EQ(read(ready[0], &one, 1), 1);
  close(ready[0]);
  return pid;
}

int exitOf(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(WaitForTargetTest, WaitsForTheApplicationOrGivesUp) {
  testing::TempDir dir;
  const std::string path = dir / "app.db";
  db::Conn(db::Conn::Open(path, db::Conn::Mode::kReadWrite)).Exec("CREATE TABLE t (a)");

  pid_t held = holdWriteTransaction(path, milliseconds(2500));
  std::string failure;
  try {
    WaitForTarget(path, milliseconds(1000));
  } catch (const sys::Failure& e) {
    failure = e.what();
  }
  EXPECT_EQ(failure, "база данных " + path +
                         " занята другой программой дольше 1 с; закройте \"Колеон\" и "
                         "запустите импорт снова");
  EXPECT_EQ(exitOf(held), 0) << "the application's commit must work";

  pid_t released = holdWriteTransaction(path, milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  WaitForTarget(path, milliseconds(10000));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(200)) << "it did wait";
  EXPECT_EQ(exitOf(released), 0);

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
  pid_t held = holdWriteTransaction(prog_ + "/user/app.db", milliseconds(1500));
  ToolResult r = motrek({"-ni"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Импорт данных закончен!"), std::string::npos) << r.out;
  EXPECT_EQ(exitOf(held), 0);
}

}  // namespace
}  // namespace motrek
